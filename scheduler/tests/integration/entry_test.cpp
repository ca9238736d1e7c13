// The server program as a whole: exit statuses, the error report on standard
// error, the opening log lines, setup mode, and a start-up that migrates a
// database and stops on a signal.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/process.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using lwtest::Process;
using lwtest::ProcessOptions;

// The last line of start-up: from then on SIGINT and SIGTERM are handled
// (before it they end the process outright). It ends with the bound port.
constexpr const char* kLastStartupLine = "Loomwright ready — scheduler and 0 workers running on port ";

class EntryTest : public ::testing::Test {
 protected:
  // The server with a clean environment for everything it reads, started in
  // the test's temporary directory.
  Process start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    return start_program(LOOMWRIGHT_BIN, std::move(args), std::move(env));
  }

  Process start_program(const fs::path& program, std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options{.args = std::move(args), .cwd = dir_};
    for (const char* name : {"DATABASE_URL", "LOOMWRIGHT_PORT", "LOOMWRIGHT_WIKI_INDEX_DIR", "LOOMWRIGHT_BIND",
                             "LOOMWRIGHT_LOG", "DEV_MODE", "PUBLIC_URL"}) {
      options.env[name] = std::nullopt;
    }
    for (auto& [name, value] : env) options.env[name] = std::move(value);
    return Process::start(program, std::move(options));
  }

  static std::vector<std::string> log_messages(const std::string& out) {
    std::vector<std::string> messages;
    for (const auto& line : lwtest::split_lines(out)) messages.push_back(lwtest::log_message(line));
    return messages;
  }

  lwtest::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(EntryTest, ParserOutcomesEndTheProcessBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // text the standard output must hold ("" : nothing at all)
    const char* err;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "", "Usage: loomwright"},
      {{"--status"}, 2, "", "--setup"},
      {{"--port", "65536"}, 2, "", "--port"},
      {{"--help"}, 0, "Loomwright scheduler with optional worker supervision", ""},
      {{"--version"}, 0, "loomwright 0.8.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Process p = start(c.args);
    auto exit = p.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(c.status)) << lwtest::to_string(*exit);
    const std::string out = p.stdout_all();
    const std::string err = p.stderr_all();
    if (*c.out == '\0') {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
}

TEST_F(EntryTest, DatabaseThatCannotBeOpenedEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* cause;
    const char* logged_url;  // nothing logged when null
  };
  const Case cases[] = {
      {"unsupported scheme, password masked",
       {"--db-url", "mysql://admin:s3cr3tpw@db.example:3306/app"},
       {},
       "    Unsupported database URL: mysql://admin:",
       "mysql://admin:"},
      {"default URL in an empty directory", {}, {}, "    connect to SQLite failed", "sqlite://scheduler-9456.db"},
      {"port names the default database", {}, {{"LOOMWRIGHT_PORT", "8123"}}, "    connect to SQLite failed",
       "sqlite://scheduler-8123.db"},
      {"missing file", {"--db-url", "sqlite://missing/none.db"}, {}, "    connect to SQLite failed",
       "sqlite://missing/none.db"},
      {"filter allowing only warnings", {"--db-url", "sqlite://none.db"}, {{"LOOMWRIGHT_LOG", "warn"}},
       "    connect to SQLite failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = start(c.args, c.env);
    auto exit = p.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(1)) << lwtest::to_string(*exit);
    const std::string out = p.stdout_all();
    const std::string err = p.stderr_all();

    EXPECT_TRUE(err.starts_with("Error: Failed to create database pool\n\nCaused by:\n")) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(err.find("s3cr3tpw"), std::string::npos) << err;
    EXPECT_EQ(out.find("s3cr3tpw"), std::string::npos) << out;

    const auto messages = log_messages(out);
    if (c.logged_url == nullptr) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_EQ(messages.size(), 3u) << out;
    EXPECT_EQ(messages[0], "Loomwright starting...");
    EXPECT_TRUE(messages[1].starts_with("Configuration: port=")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with(std::string("Connecting to database: ") + c.logged_url)) << messages[2];
    for (const auto& line : lwtest::split_lines(out)) {
      auto parsed = lwtest::parse_log_line(line);
      ASSERT_TRUE(parsed.has_value()) << line;
      EXPECT_EQ((*parsed)["target"], "loomwright");
      EXPECT_EQ((*parsed)["level"], "INFO");
    }
  }
}

TEST_F(EntryTest, OpeningLinesNameThePortAndWorkers) {
  Process p = start({"--port", "9100", "--workers", "0", "--db-url", "sqlite://none.db"});
  ASSERT_TRUE(p.wait().has_value());
  const auto messages = log_messages(p.stdout_all());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Loomwright starting...");
  EXPECT_EQ(messages[1], "Configuration: port=9100, workers=0");
}

TEST_F(EntryTest, MigratesThenStopsGracefullyOnASignal) {
  const fs::path db = dir_ / "scheduler.db";
  std::ofstream(db.string()).close();  // an empty file is an empty SQLite database
  const std::string url = "sqlite://" + db.string();

  // The second run finds the schema in place; both signals stop it alike.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Process p = start({"--port", "0", "--db-url", url});
    auto ready = p.wait_for_stdout(lwtest::log_message_starts_with(kLastStartupLine));
    ASSERT_TRUE(ready.has_value()) << p.stdout_text() << p.stderr_all();
    p.signal(sig);
    auto exit = p.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit) << "\n" << p.stderr_all();
    EXPECT_EQ(p.stderr_all(), "");

    const auto messages = log_messages(p.stdout_all());
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Loomwright starting...");
    EXPECT_EQ(messages[1], "Configuration: port=0, workers=0");
    EXPECT_EQ(messages[2], "Connecting to database: " + url);
    EXPECT_NE(std::ranges::find(messages, "Database migrations completed successfully"), messages.end());
    EXPECT_EQ(messages[messages.size() - 2],
              sig == SIGTERM ? "Received SIGTERM, shutting down..." : "Received SIGINT, shutting down...");
    EXPECT_EQ(messages.back(), "Loomwright shut down gracefully");
  }
}

// The worker program is looked up beside the running executable first, so
// these tests run a copy of the server from a directory without one.
class SetupModeTest : public EntryTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "server");
    fs::copy_file(LOOMWRIGHT_BIN, server_);
  }

  Process start(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    return start_program(server_, std::move(args), std::move(env));
  }

  // A fake worker program at the fallback path, relative to the server's
  // working directory.
  void write_worker(const std::string& body) {
    fs::create_directories(dir_ / "bin");
    const fs::path path = dir_ / "bin" / "loomwright-worker";
    {
      std::ofstream script(path);
      script << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all);
  }

  const fs::path server_ = dir_ / "server" / "loomwright";
};

TEST_F(SetupModeTest, RunsTheWorkerProgramAndReportsItsOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* worker;  // null: no worker program
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"success", {"--setup"}, "echo \"args: $*\"", 0, "args: --setup\n", ""},
      {"status asked", {"--setup", "--status", "--workers", "4"}, "echo \"args: $*\"", 0, "args: --setup --status\n",
       ""},
      {"failure keeps its own code out of the exit status", {"--setup"}, "echo working; exit 3", 1, "working\n",
       "Error: worker setup failed with exit code 3\n"},
      {"ended by a signal", {"--setup"}, "kill -9 $$", 1, "", "Error: worker setup failed with exit code 1\n"},
      {"missing program", {"--setup"}, nullptr, 1, "",
       "Error: failed to run ./bin/loomwright-worker\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin");
    if (c.worker != nullptr) write_worker(c.worker);
    Process p = start(c.args, {{"LOOMWRIGHT_LOG", "trace"}});
    auto exit = p.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(c.status)) << lwtest::to_string(*exit);
    // No log line at all: only what the worker program wrote.
    EXPECT_EQ(p.stdout_all(), c.out);
    EXPECT_EQ(p.stderr_all(), c.err);
  }
}

}  // namespace
