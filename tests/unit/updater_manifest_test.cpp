// The manifest road: each answer of a loopback update endpoint, through the
// updater's check, gives nothing newer, the right offer, or the right error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "updater/manifest.hpp"
#include "shell/updater_plugin.hpp"
#include "updater_test_helpers.hpp"

namespace talvo::updater {
namespace {

using shell::Runtime;
using shell::Task;
using shell::Updater;
using talvo::test::LoopbackServer;
using ::testing::HasSubstr;

// Turns a version literal into a SemVer by dereferencing the parse result; every call here passes
// a full version such as 1.0.1 or 2.0.0-rc.1.
config::SemVer v(std::string_view s) { return *config::SemVer::parse(s); }

// The two platform keys the cases expect on an x86_64 Linux build; the cases that test key
// preference only hold there.
constexpr const char* key_app = "linux-x86_64-app";
constexpr const char* key_plain = "linux-x86_64";

// On x86_64 the keys must be the app key first, then the plain key; on other architectures only
// their count of two is checked, since the names change with the architecture.
TEST(UpdaterPlatform, KeysNameThisBuildMostSpecificFirst) {
#if defined(__x86_64__)
  EXPECT_EQ(updater_platform_keys(), (std::vector<std::string>{key_app, key_plain}));
#else
  EXPECT_EQ(updater_platform_keys().size(), 2u);
#endif
}

// One row of the table: the status and body the loopback endpoint serves, and the outcome the
// check must give for them.
struct ManifestCase {
  const char* name;
  int status;
  std::string body;
  // nothing means the check succeeds with no update; offer means it succeeds with an update whose
  // url equals detail; error means it fails with detail inside the message.
  enum { nothing, offer, error } expect;
  std::string detail;  // the offered URL, or a part of the error
};

std::string platforms(const std::string& members, const std::string& version = "1.2.0") {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T10:00:00Z","platforms":{)" + members +
         "}}";
}
// Builds one "key":{url, signature} member without enclosing braces, so several can be joined with
// commas inside platforms().
std::string entry(const std::string& key, const std::string& url) {
  return "\"" + key + R"(":{"url":")" + url + R"(","signature":"sig"})";
}

// Other platforms come first in the object so that order in the text cannot
// decide: nlohmann keeps keys sorted, and "darwin" sorts before "linux".
const std::vector<ManifestCase> manifest_cases = {
    {"no_content", 204, "", ManifestCase::nothing, ""},
    {"not_found", 404, "{}", ManifestCase::error, "status 404"},
    {"server_error", 500, platforms(entry(key_app, "https://x/a")), ManifestCase::error, "status 500"},
    {"not_json", 200, "<html>", ManifestCase::error, "not JSON"},
    {"not_object", 200, "[1]", ManifestCase::error, "not a JSON object"},
    {"no_version", 200, R"({"url":"https://x/a","signature":"s"})", ManifestCase::error, "`version`"},
    {"both_keys", 200,
     platforms(entry("darwin-x86_64", "https://x/d") + "," + entry(key_plain, "https://x/plain") + "," +
               entry(key_app, "https://x/app")),
     ManifestCase::offer, "https://x/app"},
    {"only_second_key", 200,
     platforms(entry("darwin-x86_64-app", "https://x/d") + "," + entry(key_plain, "https://x/plain")),
     ManifestCase::offer, "https://x/plain"},
    {"neither_key", 200, platforms(entry("windows-x86_64", "https://x/w")), ManifestCase::error,
     "None of the fallback platforms [\"linux-x86_64-app\", \"linux-x86_64\"] were found in the response `platforms` "
     "object"},
    {"platform_without_url", 200, platforms("\"linux-x86_64-app\":{\"signature\":\"s\"}"), ManifestCase::error,
     "the `url` field was not set on the updater response"},
    {"top_level", 200, R"({"version":"1.2.0","url":"https://x/top","signature":"s"})", ManifestCase::offer,
     "https://x/top"},
    {"top_level_without_url", 200, R"({"version":"1.2.0","signature":"s"})", ManifestCase::error,
     "the `url` field was not set on the updater response"},
    {"top_level_without_signature", 200, R"({"version":"1.2.0","url":"https://x/top"})", ManifestCase::error,
     "the `signature` field was not set on the updater response"},
    {"bad_pub_date", 200, R"({"version":"1.2.0","pub_date":"2024-13-01T00:00:00Z","url":"u","signature":"s"})",
     ManifestCase::error, "invalid value for `pub_date`: invalid month"},
    {"date_without_time", 200, R"({"version":"1.2.0","pub_date":"2024-05-01","url":"u","signature":"s"})",
     ManifestCase::error, "invalid value for `pub_date`: "},
    {"no_pub_date", 200, R"({"version":"1.2.0","url":"https://x/top","signature":"s"})", ManifestCase::offer,
     "https://x/top"},
    {"equal_version", 200, platforms(entry(key_app, "https://x/a"), "1.0.1"), ManifestCase::nothing, ""},
    {"lower_version", 200, platforms(entry(key_app, "https://x/a"), "1.0.0"), ManifestCase::nothing, ""},
    {"pre_release_of_running", 200, platforms(entry(key_app, "https://x/a"), "1.0.1-beta.1"), ManifestCase::nothing,
     ""},
    {"pre_release_of_next", 200, platforms(entry(key_app, "https://x/next"), "1.0.2-rc.1"), ManifestCase::offer,
     "https://x/next"},
    {"created_status", 201, platforms(entry(key_app, "https://x/201")), ManifestCase::offer, "https://x/201"},
    {"not_semver", 200, platforms(entry(key_app, "https://x/a"), "1.2"), ManifestCase::error, "semantic version"},
};

// One loopback server serves the whole suite, and each case is reached by its index in the path,
// so /m/6 answers with manifest_cases[6].
class ManifestTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the server lives exactly as
    // long as the suite.
    server_ = new LoopbackServer([](httplib::Server& s) {
      s.Get(R"(/m/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        {
          // The handler runs on a server thread while tests read these fields, so the writes
          // happen under mu_.
          std::lock_guard lk(mu_);
          last_accept_ = req.get_header_value("Accept");
          last_agent_ = req.get_header_value("User-Agent");
        }
        // The route only matches digits, so stoul always gets a number; at() throws on an index
        // past the table instead of reading out of range.
        const auto& c = manifest_cases.at(std::stoul(req.matches[1]));
        res.status = c.status;
        // A 204 answer is sent without a body.
        if (c.status != 204) res.set_content(c.body, "application/json");
      });
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each updater reports itself as 1.0.1, the version that equal_version, lower_version and
  // pre_release_of_running sit at or below, and that pre_release_of_next is above.
  static Updater updater_for(size_t i) {
    UpdaterSettings s{{server_->url("/m/" + std::to_string(i))}, ""};
    return Updater(s, v("1.0.1"), "/nonexistent", std::nullopt, nullptr);
  }
  static inline LoopbackServer* server_ = nullptr;
  static inline std::mutex mu_;
  static inline std::string last_accept_, last_agent_;
};

// Cases run in order with a fresh updater each; SCOPED_TRACE puts the case name on any failure.
TEST_F(ManifestTable, EachAnswerGivesItsOutcome) {
  for (size_t i = 0; i < manifest_cases.size(); ++i) {
    const auto& c = manifest_cases[i];
    SCOPED_TRACE(c.name);
    auto r = shell::block_on(updater_for(i).check());
    switch (c.expect) {
      case ManifestCase::nothing:
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_FALSE(r->has_value());
        break;
      case ManifestCase::offer:
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->url, c.detail);
        // An offer must carry a signature; every offering case serves "sig" or "s".
        EXPECT_FALSE((*r)->signature.empty());
        break;
      case ManifestCase::error:
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message, HasSubstr(c.detail));
        break;
    }
  }
}

// Index 6 is both_keys, so url and signature come from its linux-x86_64-app entry, and version and
// notes from the top level.
TEST_F(ManifestTable, RequestAsksForJsonAndNamesTheUpdater) {
  auto r = shell::block_on(updater_for(6).check());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->notes, "n");
  EXPECT_EQ((*r)->signature, "sig");
  // The handler stored the headers before answering and check has returned, so these are this
  // request's values; the lock orders the read after the handler's write.
  std::lock_guard lk(mu_);
  EXPECT_EQ(last_accept_, "application/json");
  // The agent string ends with the running version the updater was given.
  EXPECT_EQ(last_agent_, "talvo-updater/1.0.1");
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back; once the
// socket closes nothing listens there, so the check must fail to connect.
TEST(UpdaterCheck, UnreachableEndpointFails) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  Updater u(UpdaterSettings{{"http://127.0.0.1:" + std::to_string(port) + "/latest.json"}, ""}, v("1.0.1"), "/x",
            std::nullopt, nullptr);
  EXPECT_FALSE(shell::block_on(u.check()).ok());
}

// While the endpoint keeps its answer back, the check holds no thread: the
// started workers are idle and no pool thread is busy.
TEST(UpdaterCheck, CheckInFlightHoldsNoThread) {
  // arrived tells the test the request reached the handler; release lets the handler answer.
  std::atomic<bool> arrived{false}, release{false};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      arrived = true;
      // Holds the answer back for at most 2000 waits of 5 ms, about ten seconds, so a failing test
      // cannot keep the server busy forever.
      for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = 204;
    });
  });
  // Held in a shared_ptr so the spawned task keeps the updater and outcome alive however long it
  // runs.
  struct Shared {
    Updater updater;
    std::atomic<int> outcome{0};  // 0: pending, 1: nothing newer, 2: anything else
  };
  auto shared = std::make_shared<Shared>(
      Updater(UpdaterSettings{{server.url("/latest.json")}, ""}, v("1.0.1"), "/x", std::nullopt, nullptr));
  // The coroutine takes the shared_ptr by value, so its frame owns a reference rather than
  // pointing at a local.
  auto run = [](std::shared_ptr<Shared> st) -> Task<void> {
    auto check = st->updater.check();
    auto r = co_await std::move(check);
    // The handler answers 204, so only outcome 1 passes.
    st->outcome = r.ok() && !r->has_value() ? 1 : 2;
  };
  Runtime::shared().spawn(run(shared));

  // Polls every 5 ms for up to 10 seconds and returns the condition's final value, so a timeout
  // yields false instead of hanging.
  auto wait_until = [](auto condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
  };
  ASSERT_TRUE(wait_until([&] { return arrived.load(); }));
  auto& rt = Runtime::shared();
  // With the request parked in the handler, every started worker must be idle, showing the pending
  // check is suspended rather than blocking a worker.
  EXPECT_TRUE(wait_until([&] { return rt.idle_worker_count() == rt.started_worker_count(); }));
  EXPECT_EQ(rt.busy_blocking_thread_count(), 0u);
  // Outcome still 0 shows the check has not completed before release.
  EXPECT_EQ(shared->outcome.load(), 0);
  release = true;
  ASSERT_TRUE(wait_until([&] { return shared->outcome.load() != 0; }));
  EXPECT_EQ(shared->outcome.load(), 1);
}

TEST(UpdaterCheck, PlainHttpOnlyToLoopback) {
  EXPECT_TRUE(check_update_transport("https://talvo.app/downloads/desktop/latest.json").ok());
  EXPECT_TRUE(check_update_transport("http://127.0.0.1:8080/latest.json").ok());
  EXPECT_TRUE(check_update_transport("http://localhost/latest.json").ok());
  EXPECT_FALSE(check_update_transport("http://talvo.app/latest.json").ok());
  EXPECT_FALSE(check_update_transport("http://127.0.0.1@evil.example/latest.json").ok());
  EXPECT_FALSE(check_update_transport("file:///etc/passwd").ok());
  EXPECT_FALSE(check_update_transport("not a url").ok());
}

// A URL without markers passes unchanged; each marker becomes its value for this build, with
// target linux and bundle_type app, and percent-encoded braces in either letter case are replaced
// too.
TEST(UpdaterCheck, EndpointMarkersAreReplacedPlainAndEncoded) {
  EXPECT_EQ(replace_endpoint_markers("https://h/latest.json", v("1.0.1")), "https://h/latest.json");
  std::string arch(updater_arch_name());
  EXPECT_EQ(replace_endpoint_markers("https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", v("1.0.1")),
            "https://h/linux/" + arch + "/1.0.1?k=app");
  EXPECT_EQ(replace_endpoint_markers("https://h/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d", v("2.0.0-rc.1")),
            "https://h/linux/2.0.0-rc.1");
}

// Accepted forms include lower-case t and z, a leap second, a +14:00 offset, fractions and 29
// February of a leap year. Each rejected string must give a message naming the faulty part, such
// as day for 29 February in 2023 or 1900, neither a leap year.
TEST(UpdaterDate, Rfc3339DateTimes) {
  const char* good[] = {"2024-05-01T10:00:00Z", "2024-05-01t10:00:00z", "2024-02-29T23:59:60+14:00",
                        "2024-05-01T10:00:00.123456-05:30", "2000-02-29T00:00:00Z"};
  for (const char* s : good) EXPECT_TRUE(validate_rfc3339(s).ok()) << s;
  const std::pair<const char*, const char*> bad[] = {{"2023-02-29T00:00:00Z", "day"},
                                                     {"2024-05-01T24:00:00Z", "hour"},
                                                     {"2024-05-01T10:60:00Z", "minute"},
                                                     {"2024-05-01T10:00:00", "end of input"},
                                                     {"2024-05-01T10:00:00.Z", "fraction"},
                                                     {"2024-5-01T10:00:00Z", "month"},
                                                     {"2024-05-01T10:00:00Zjunk", "trailing"},
                                                     {"2024-05-01T10:00:00+0500", "offset"},
                                                     {"", "year"},
                                                     {"1900-02-29T00:00:00Z", "day"}};
  for (auto [s, why] : bad) {
    auto st = validate_rfc3339(s);
    ASSERT_FALSE(st.ok()) << s;
    EXPECT_THAT(st.error().message, HasSubstr(why)) << s;
  }
}

}  // namespace
}  // namespace talvo::updater
