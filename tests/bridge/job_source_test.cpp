// SPDX-License-Identifier: Apache-2.0
#include "bridge/job_source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "bridge_test.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace jovu_bridge {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kSize = 100000;

std::string digest_of(const std::string& content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned length = 0;
    EVP_Digest(content.data(), content.size(), value.data(), &length, EVP_sha256(), nullptr);
    std::string digits;
    for (unsigned i = 0; i < length; ++i) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02X", value[i]);
        digits += pair.data();
    }
    return digits;
}

/// What the server sends.
std::string body() {
    std::string content;
    while (content.size() < kSize) {
        content += "G1 X10 Y10 F3000\n";
    }
    content.resize(kSize);
    return content;
}

std::string content_of(const File& file) {
    std::string content;
    std::array<char, 4096> part{};
    while (const std::size_t count = std::fread(part.data(), 1, part.size(), file.get())) {
        content.append(part.data(), count);
    }
    return content;
}

/// A server that misbehaves, for all tests of this file.
class JobSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_folder.emplace();
        make_certificate(shared_folder->path("server"), "localhost");
        std::array<int, 2> pipe_ends{};
        ASSERT_EQ(::pipe2(pipe_ends.data(), O_CLOEXEC), 0);
        std::array<std::string, 5> words{"python3", "-S", JOVU_HTTPS_SERVER,
                                         shared_folder->path("server.pem"),
                                         shared_folder->path("server.key")};
        std::array<char*, 6> arguments{};
        std::transform(words.begin(), words.end(), arguments.begin(),
                       [](std::string& word) { return word.data(); });
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        ASSERT_EQ(::posix_spawnp(&server_process, "python3", &actions, nullptr, arguments.data(),
                                 environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        const File output(::fdopen(pipe_ends[0], "r"));
        ASSERT_EQ(std::fscanf(output.get(), "%d", &server_port), 1);
    }

    static void TearDownTestSuite() {
        ::kill(server_process, SIGKILL);
        ::waitpid(server_process, nullptr, 0);
        shared_folder.reset();
    }

    JobSourceTest() {
        limits_.ca_file = shared_folder->path("server.pem");
        limits_.max_size = 1U << 20U;
        limits_.connect_timeout = milliseconds(5000);
        limits_.stall_timeout = milliseconds(2000);
    }

    static std::string url(const std::string& path) {
        return "https://localhost:" + std::to_string(server_port) + path;
    }
    static JobReference job(const std::string& url) { return {url, kSize, digest_of(body())}; }

    /// The failure of a fetch as "CODE: TEXT"; "done" without one.
    std::string fetch(const JobReference& job, const JobSource::Progress& progress = {}) const {
        const JobSource source(shared_folder->path("jobs"));
        try {
            const File file = source.fetch(job, limits_, progress);
            EXPECT_EQ(content_of(file), body());
            EXPECT_TRUE(std::filesystem::is_empty(shared_folder->path("jobs")))
                << "others can find it";
            EXPECT_EQ(content_of(File(std::fopen(path_of(file).c_str(), "rb"))), body());
            return "done";
        } catch (const FetchFailure& failure) {
            EXPECT_TRUE(std::filesystem::is_empty(shared_folder->path("jobs")));
            return std::string(failure.code()) + ": " + failure.what();
        }
    }

    static std::optional<TemporaryFolder> shared_folder;
    static pid_t server_process;
    static int server_port;
    JobLimits limits_;
};

std::optional<TemporaryFolder> JobSourceTest::shared_folder;
pid_t JobSourceTest::server_process = -1;
int JobSourceTest::server_port = 0;

TEST_F(JobSourceTest, EndsEachFetchClearly) {
    struct Row {
        const char* path;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"/good", "done"},
        {"/redirected", "done"},
        {"/endless", "too_large: "},
        {"/long-length", "too_large: "},
        {"/cut", "fetch_failed: "},
        {"/short", "ended after 1000 of 100000 bytes"},
        {"/other", "checksum_differs: "},
        {"/drip", "Operation too slow"},
        {"/silent", "Operation too slow"},
        {"/loop", "Maximum (5) redirects followed"},
        {"/to-http", "not_allowed: "},
        {"/to-file", "not_allowed: "},
        {"/unauthorized", "401"},
        {"/missing?token=hunter2", "404"},
        {"/part", "the server responds with status 206"},
        {"/bomb", "fetch_failed: "},
        {"/packed-bomb", ": "},
    };
    for (const Row& row : rows) {
        const std::string end = fetch(job(url(row.path)));
        EXPECT_THAT(end, HasSubstr(row.expected)) << row.path;
        EXPECT_THAT(end, Not(HasSubstr("hunter2")));
    }
}

TEST_F(JobSourceTest, DoesNotUnpackWhatItFetches) {
    limits_.max_size = 20000000;
    const JobReference zeros{url("/bomb"), 20000000, digest_of(std::string(20000000, '\0'))};
    EXPECT_THAT(fetch(zeros), HasSubstr("of 20000000 bytes"));
}

TEST_F(JobSourceTest, VerifiesTheServer) {
    const std::string port = std::to_string(server_port);
    EXPECT_THAT(fetch(job("https://127.0.0.1:" + port + "/good")), HasSubstr("fetch_failed: "));
    limits_.ca_file.clear();
    EXPECT_THAT(fetch(job(url("/good"))), HasSubstr("certificate"));
    EXPECT_THAT(fetch(job("https://localhost:1/good")),
                HasSubstr("fetch_failed: https://localhost:1/good: "));
}

TEST_F(JobSourceTest, RefusesAReferenceBeforeItFetches) {
    JobReference many = job(url("/good"));
    many.size = 1U << 30U;
    JobReference none = job(url("/good"));
    none.size = 0;
    JobReference digest = job(url("/good"));
    digest.sha256[3] = 'x';
    struct Row {
        JobReference job;
        const char* expected;
    };
    const std::vector<Row> rows{
        {many, "too_large: "},
        {none, "invalid_request: "},
        {digest, "invalid_request: "},
        {job("https://user:hunter2@localhost/x"), "no user and no password"},
        {job("https://user@localhost/x"), "no user and no password"},
        {job(std::string("https://localhost/x\0/y", 22)), "invalid_request: the URL: "},
        {job("https://localhost/a%00b"), "zero byte"},
        {job("https://localhost/a b"), "invalid_request: "},
        {job("https://localhost/" + std::string(5000, 'x')), "invalid_request: "},
        {job("https://"), "invalid_request: "},
        {job(""), "invalid_request: "},
        {job("http://localhost/x"),
         "not_allowed: http://localhost/x: the scheme must be https or file"},
        {job("gopher://localhost/x"), "not_allowed: "},
        {job("file:///etc/passwd"), "permits no file: URLs"},
    };
    for (const Row& row : rows) {
        const std::string end = fetch(row.job);
        EXPECT_THAT(end, HasSubstr(row.expected)) << row.job.url;
        EXPECT_THAT(end, Not(HasSubstr("hunter2")));
    }
}

TEST_F(JobSourceTest, KeepsSpaceFree) {
    limits_.keep_free = 1ULL << 60U;
    EXPECT_THAT(fetch(job(url("/good"))), HasSubstr("stay free"));
}

TEST_F(JobSourceTest, CanBeCancelled) {
    for (const char* path : {"/drip", "/silent", "/good"}) {
        EXPECT_THAT(fetch(job(url(path)), [](std::uint64_t) { return false; }),
                    HasSubstr("cancelled: "));
    }
    const auto fail = [](std::uint64_t) -> bool { throw std::logic_error("of the caller"); };
    EXPECT_THROW(fetch(job(url("/good")), fail), std::logic_error);
}

TEST_F(JobSourceTest, ReadsFilesBelowPermittedFoldersOnly) {
    const TemporaryFolder jobs;
    const TemporaryFolder outside;
    std::filesystem::create_directory(jobs.path("sub"));
    jobs.write("sub/cube 1", body(), 0644);
    outside.write("cube", body(), 0644);
    std::filesystem::create_symlink(outside.path("cube"), jobs.path("out"));
    std::filesystem::create_symlink(jobs.path("sub"), outside.path("in"));
    std::filesystem::create_directory(jobs.path("") + "x");
    ASSERT_EQ(::mkfifo(jobs.path("fifo").c_str(), 0600), 0);
    limits_.folders = {"/none", jobs.path("")};
    const std::string name = jobs.path("").substr(0, jobs.path("").size() - 1);
    struct Row {
        std::string path;
        const char* expected;
    };
    const std::vector<Row> rows{
        {jobs.path("sub/cube%201"), "done"},
        {outside.path("in/cube%201"), "done"},
        {jobs.path("out"), "not_allowed: "},
        {outside.path("cube"), "not_allowed: "},
        {outside.path("none"), "not_allowed: "},
        {jobs.path("sub/%2e%2e/%2e%2e/none"), "not_allowed: "},
        {name, "not_allowed: "},
        {jobs.path("sub"), "not_allowed: "},
        {jobs.path("fifo"), "is not a regular file"},
        {jobs.path("none"), "fetch_failed: "},
        {"/dev/zero", "not_allowed: "},
        {"/proc/self/environ", "not_allowed: "},
    };
    for (const Row& row : rows) {
        EXPECT_THAT(fetch(job("file://" + row.path)), HasSubstr(row.expected)) << row.path;
    }
    limits_.folders = {"/dev", "/proc"};
    EXPECT_THAT(fetch(job("file:///dev/zero")), HasSubstr("is not a regular file"));
    EXPECT_THAT(fetch(job("file:///proc/self/environ")), HasSubstr(": "));
}

// The link is changed while it is opened; what counts is the file that was opened.
TEST_F(JobSourceTest, IsNotMisledByALinkThatChanges) {
    const TemporaryFolder jobs;
    const TemporaryFolder outside;
    jobs.write("cube", body(), 0644);
    std::string secret = body();
    secret[0] = 'S';
    outside.write("secret", secret, 0644);
    limits_.folders = {jobs.path("")};
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            const std::string to = i % 2 == 0 ? jobs.path("cube") : outside.path("secret");
            std::filesystem::create_symlink(to, jobs.path("new"));
            std::filesystem::rename(jobs.path("new"), jobs.path("link"));
        }
    });
    while (!std::filesystem::exists(std::filesystem::symlink_status(jobs.path("link")))) {
    }
    int fetched = 0;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string end = fetch(job("file://" + jobs.path("link")));
        // The secret's checksum would differ: that response would mean that it was read.
        EXPECT_THAT(end, ::testing::AnyOf("done", HasSubstr("not_allowed: ")));
        (end == "done" ? fetched : refused) += 1;
    }
    done = true;
    changer.join();
    EXPECT_GT(fetched, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(JobSourceTest, RemovesWhatAnEarlierProcessLeft) {
    const TemporaryFolder state;
    std::filesystem::create_directory(state.path("jobs"));
    state.write("jobs/fetch.abcdef", "x", 0600);
    const JobSource source(state.path("jobs"));
    EXPECT_TRUE(std::filesystem::is_empty(state.path("jobs")));
    EXPECT_THROW(JobSource("/proc/none/jobs"), std::runtime_error);
}

}  // namespace
}  // namespace jovu_bridge
