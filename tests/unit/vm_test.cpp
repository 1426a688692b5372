/*
 * Tests for VM helpers. run_wait polls a VM until it reaches a phase, with the request, the sleep
 * and the clock supplied as callbacks in VmWaitSteps, so no network or real time is involved.
 * Display helpers turn the platform's JSON into status, address, id and migration-estimate text.
 * Printed output is captured from stdout and compared byte for byte.
 */
#include "vm/vm.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"

#include "json.hpp"
#include "util.hpp"

namespace quarn {
namespace {

struct VmWaitCase {
    const char* name;
    std::vector<const char*> polls;  // "" is a failing request (500)
    int polls_before_deadline;       // the clock passes the deadline after this many polls
    std::string human;               // what human mode prints
    ErrorKind outcome;               // Ok: success with the last answer
    std::string message;
    // Polls expected; the test also expects one sleep between each pair of polls, so requests
    // minus one.
    std::size_t requests;
};

// Each case runs in human and JSON mode. Only human output is compared, but the request and sleep
// counts and the outcome must match in both.
TEST(VmWait, OutcomesAndStatusLines) {
    // A line is printed only when phase or message changes, so two identical Provisioning answers
    // give one line. Control characters are escaped in the line but kept raw in the error message.
    // A failure without a string message reads "vm failed", and the phase match is case-sensitive.
    const std::vector<VmWaitCase> cases = {
        {"running after provisioning",
         {R"({"status":{"phase":"Provisioning","message":"cloning disk"}})",
          R"({"status":{"phase":"Provisioning","message":"cloning disk"}})", R"({"status":{"phase":"Provisioning"}})",
          R"({"status":{"phase":"Running","message":""}})"},
         100, "  Provisioning — cloning disk\n  Provisioning\n  Running\n", ErrorKind::Ok, "", 4},
        {"already there: one line, no sleep", {R"({"status":{"phase":"Running"}})"}, 100, "  Running\n", ErrorKind::Ok,
         "", 1},
        {"failed with a message, escaped in the line",
         {R"({"status":{"phase":"Failed","message":"no capacity\non node-3\u001b[2J"}})"}, 100,
         "  Failed — no capacity\\non node-3\\x1b[2J\n", ErrorKind::DeployFailed, "no capacity\non node-3\x1b[2J", 1},
        {"failed without a message", {R"({"status":{"phase":"Failed","message":7}})"}, 100, "  Failed\n",
         ErrorKind::DeployFailed, "vm failed", 1},
        {"deadline with no phase",
         {R"({})", R"([])"}, 2, "  ?\n", ErrorKind::Timeout,
         "vm did not reach Running (last phase: ?) — it keeps converging; check `quarn vm status`", 2},
        {"lower-case running is not the target",
         {R"({"status":{"phase":"running"}})"}, 1, "  running\n", ErrorKind::Timeout,
         "vm did not reach Running (last phase: running) — it keeps converging; check `quarn vm status`", 1},
        {"a failing poll ends the wait at once",
         {R"({"status":{"phase":"Starting"}})", "", R"({"status":{"phase":"Running"}})"}, 100, "  Starting\n",
         ErrorKind::Failure, "HTTP 500 Internal Server Error", 2},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            std::size_t requests = 0;
            std::size_t sleeps = 0;
            const auto start = WaitClock::time_point{};
            const VmWaitSteps steps{
                [&]() -> std::expected<JsonValue, CliError> {
                    // Once the list is used up the last answer repeats, so extra polls see the
                    // final state.
                    const char* p = c.polls[std::min(requests, c.polls.size() - 1)];
                    ++requests;
                    if (*p == '\0') return std::unexpected(status_failure(500, ""));
                    return parse_json(p);
                },
                [&](std::chrono::seconds s) {
                    // Every sleep between polls lasts two seconds.
                    EXPECT_EQ(s, std::chrono::seconds(2));
                    ++sleeps;
                },
                [&] {
                    // The clock stays at start until polls_before_deadline requests have run, then
                    // jumps an hour ahead, past the five-minute deadline. With 2 the deadline case
                    // stops after its second poll with Timeout.
                    return static_cast<int>(requests) >= c.polls_before_deadline ? start + std::chrono::hours(1)
                                                                                 : start;
                }};
            std::expected<JsonValue, CliError> result;
            const std::string printed = capture_stdout([&] {
                result = run_wait(steps, start + std::chrono::minutes(5), vm_wait_shape("Running"),
                                  OutputContext{"vm.start", json});
            });
            if (!json) {
                EXPECT_EQ(printed, c.human) << c.name;
            }
            EXPECT_EQ(requests, c.requests) << c.name;
            EXPECT_EQ(sleeps, c.requests - 1) << c.name;
            if (c.outcome == ErrorKind::Ok) {
                EXPECT_TRUE(result) << c.name;
            } else {
                ASSERT_FALSE(result) << c.name;
                EXPECT_EQ(result.error().kind, c.outcome) << c.name;
                EXPECT_EQ(result.error().message, c.message) << c.name;
            }
        }
    }
}

// In JSON mode each event carries phase and message exactly as the server sent them, under the
// OutputContext event name. The first answer already matches Stopped, so no sleep happens, and a
// nullopt deadline is accepted.
TEST(VmWait, JsonEventsCarryTheServerTextUnchanged) {
    const VmWaitSteps steps{[] { return std::expected<JsonValue, CliError>(parse_json(
                                   R"({"status":{"phase":"Stopped","message":"a\u001bb"}})")); },
                          [](std::chrono::seconds) { ADD_FAILURE() << "slept"; },
                          [] { return WaitClock::time_point{}; }};
    const std::string printed =
        capture_stdout([&] { (void)run_wait(steps, std::nullopt, vm_wait_shape("Stopped"), OutputContext{"vm.stop", true}); });
    EXPECT_EQ(printed, R"({"data":{"message":"a\u001bb","phase":"Stopped"},"event":"vm.stop"})"
                       "\n");
}

// A NIC counts as primary only when primary is boolean true, and a string ipv4Address is preferred
// over ipv6Address. '-' results when nics is not an array, when the deciding entry is not an
// object, or when no string address is found.
TEST(VmDisplay, PrimaryNicAddresses) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({})", "-"},
        {R"({"status":{"nics":[]}})", "-"},
        {R"({"status":{"nics":{"primary":true}}})", "-"},
        {R"({"status":{"nics":[{"ipv4Address":"10.0.0.1"},{"primary":true,"ipv6Address":"fd00::2"}]}})", "fd00::2"},
        {R"({"status":{"nics":[{"primary":true,"ipv4Address":"10.0.0.9","ipv6Address":"fd00::9"}]}})", "10.0.0.9"},
        // The first primary NIC has no address: the first NIC decides, never a later primary one.
        {R"({"status":{"nics":[{"ipv6Address":"fd00::1"},{"primary":true},{"primary":true,"ipv4Address":"10.0.0.3"}]}})",
         "fd00::1"},
        {R"({"status":{"nics":[{"primary":"true","ipv4Address":5},{"ipv4Address":"10.0.0.2"}]}})", "-"},
        {R"({"status":{"nics":["10.0.0.1",{"primary":true}]}})", "-"},
    };
    for (const auto& [vm, want] : cases) EXPECT_EQ(primary_nic_addresses(parse_json(vm)), want) << vm;
}

// short_id keeps ids of up to 13 bytes and shortens longer ones to the first 8 bytes, an ellipsis
// and the last 4. instance_types_from drops entries whose id is not a string and keeps a null
// slug, which then shows as the id. An id missing from the catalog shows as itself, no id shows as
// '-', and a non-array answer gives an empty catalog.
TEST(VmDisplay, ShortIdAndSlugs) {
    EXPECT_EQ(short_id("vm_1234567890"), "vm_1234567890");  // 13 bytes
    EXPECT_EQ(short_id("vm_12345678901"), "vm_12345…8901");  // 14 bytes
    EXPECT_EQ(short_id(""), "");
    const auto catalog = instance_types_from(parse_json(
        R"([{"metadata":{"id":"it_1"},"spec":{"slug":"small"}},{"metadata":{"id":7},"spec":{"slug":"gone"}},
            {"metadata":{"id":"it_2"},"spec":{"slug":null}}])"));
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(instance_type_slug(catalog, std::nullopt), "-");
    EXPECT_EQ(instance_type_slug(catalog, "it_1"), "small");
    EXPECT_EQ(instance_type_slug(catalog, "it_2"), "it_2");
    EXPECT_EQ(instance_type_slug(catalog, "it_9"), "it_9");
    EXPECT_TRUE(instance_types_from(parse_json(R"({"items":[]})")).empty());
}

// NIC networks are shortened like ids, and NICs without a string network, or that are not objects,
// read "- on ?". A message line appears even when the message is empty. In the bare case, phase
// and desired show '?', a non-integer cpuCores and a missing memoryMb show 0, and node, nic,
// message, hydration with percent 42.5 and a restore point without backupId produce no lines.
TEST(VmDisplay, StatusLines) {
    const auto catalog = instance_types_from(parse_json(R"([{"metadata":{"id":"it_1"},"spec":{"slug":"small"}}])"));
    const auto full = parse_json(R"({
        "spec": {"name": "web\u001b1", "desiredState": "Running", "instanceType": "it_1", "cpuCores": 2, "memoryMb": 4096},
        "status": {"phase": "Running", "node": "node-2", "message": "",
                   "nics": [{"ipv4Address": "10.0.0.5", "ipv6Address": "fd00::5", "network": "net_0123456789abcdef"},
                            {"network": 5}, "junk"],
                   "hydration": {"percent": 42},
                   "archivedFrom": {"backupId": "bk_0123456789abcdef", "ageSeconds": 3600}}})");
    EXPECT_EQ(vm_status_lines(full, "web1", "vm_1", catalog),
              (std::vector<std::string>{
                  "vm:      web\\x1b1", "id:      vm_1", "phase:   Running", "desired: Running",
                  "type:    small (2 vCPU, 4096 MiB)", "node:    node-2", "nic:     10.0.0.5, fd00::5 on net_0123…cdef",
                  "nic:     - on ?", "nic:     - on ?", "message: ",
                  "hydrating: 42% (I/O is coupled to the object store until done)",
                  "restore point: bk_01234…cdef (3600s old at restore)"}));
    const auto bare = parse_json(R"({"spec":{"instanceType":"it_7","cpuCores":1.5},
                                     "status":{"hydration":{"percent":42.5},"archivedFrom":{"ageSeconds":9}}})");
    EXPECT_EQ(vm_status_lines(bare, "web1", "vm_1", {}),
              (std::vector<std::string>{"vm:      web1", "id:      vm_1", "phase:   ?", "desired: ?",
                                        "type:    it_7 (0 vCPU, 0 MiB)"}));
}

// 1610612736 bytes are 1.5 × 1073741824, printed as 1.5 GiB with one decimal. Hydration defaults
// to background, whose line reads ~0s in both such cases here. Eager mode prints the unavailable
// and hydration windows, plus the restore-point line when freshBackupRequired is boolean true; the
// string "yes" adds nothing. A non-object answer still yields the two default lines.
TEST(VmDisplay, MigrateEstimateLines) {
    EXPECT_EQ(migrate_estimate_lines(parse_json(R"({"bytesToMove":1610612736})")),
              (std::vector<std::string>{"move 1.5 GiB through the repository (background hydration):",
                                        "  unavailable ~0s (starts immediately, hydrates in the background)"}));
    EXPECT_EQ(migrate_estimate_lines(parse_json(
                  R"({"bytesToMove":0,"hydration":"eager","unavailableSeconds":0,"hydrationSeconds":120,
                      "freshBackupRequired":true})")),
              (std::vector<std::string>{"move 0.0 GiB through the repository (eager hydration):",
                                        "  unavailable for ~0s; the instance cannot be started during the move",
                                        "  hydration window ~120s (I/O coupled to the object store until done)",
                                        "  a fresh restore point ships first (its size is a delta nobody can predict)"}));
    EXPECT_EQ(migrate_estimate_lines(parse_json(R"({"unavailableSeconds":2.5,"freshBackupRequired":"yes"})")),
              (std::vector<std::string>{"move 0.0 GiB through the repository (background hydration):",
                                        "  unavailable ~0s (starts immediately, hydrates in the background)"}));
    EXPECT_EQ(migrate_estimate_lines(parse_json("[]")).size(), 2u);
}

}  // namespace
}  // namespace quarn
