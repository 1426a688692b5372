/*
 * Tests how an app.toml document becomes a deploy request. size_resources maps a size name to CPU
 * millis and memory megabytes, and sizes_to_json lists the size catalog. build_deploy_spec wraps
 * the spec under a "spec" key, chooses the image and leaves out keys that do not apply. The
 * expectations go through dump_json, whose output here lists keys in sorted order, so each test
 * pins both which keys appear and their values. web_app is the smallest document that builds, and
 * the other cases start from it.
 */
#include "app/spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.hpp"

namespace quarn {
namespace {

TEST(SizeResources, ExactNamesOnly) {
    // Lookup is exact. A different case, a trailing space, an unknown name, an empty name and an
    // absent size all give {0, 0} rather than an error.
    EXPECT_EQ(size_resources(std::string("nano-1")), (std::pair<std::int64_t, std::int64_t>{100, 128}));
    EXPECT_EQ(size_resources(std::string("small-2")), (std::pair<std::int64_t, std::int64_t>{500, 512}));
    EXPECT_EQ(size_resources(std::string("large-1")), (std::pair<std::int64_t, std::int64_t>{4000, 4096}));
    for (const char* other : {"Small-2", "small-2 ", "xl", ""})
        EXPECT_EQ(size_resources(std::string(other)), (std::pair<std::int64_t, std::int64_t>{0, 0})) << other;
    EXPECT_EQ(size_resources(std::nullopt), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

AppToml web_app() {
    AppToml doc;
    doc.app = "shop";
    doc.deploy.image = "registry/shop:1";
    return doc;
}

// Returns the inner "spec" object. If the build fails, it records a non-fatal failure with the
// error message and returns a default JsonValue, so the calling test keeps running.
JsonValue spec_of(const AppToml& doc, const std::optional<std::string>& image = std::nullopt) {
    auto built = build_deploy_spec(doc, image);
    EXPECT_TRUE(built) << built.error().message;
    return built ? (*built)["spec"] : JsonValue();
}

TEST(BuildDeploySpec, MinimalDocument) {
    auto built = build_deploy_spec(web_app(), std::nullopt);
    ASSERT_TRUE(built);
    // With no scale, http, network or cron set, the spec holds only the name, kind "web", the
    // image, one replica, an empty env and zero resources. Unset optional keys are left out rather
    // than written as null.
    EXPECT_EQ(dump_json(*built),
              R"({"spec":{"cpuMillis":0,"env":{},"image":"registry/shop:1","kind":"web","memoryMb":0,"name":"shop","replicas":1}})");
}

TEST(BuildDeploySpec, EveryConditionalKeyOfAWebApp) {
    AppToml doc = web_app();
    doc.env = {{"A", " x "}, {"B", ""}};
    doc.scale = {-2, "Small-2"};
    doc.http.port = -1;
    doc.http.checks = {"/healthz", "0s", "1.5s"};
    doc.network = {"net", std::vector<std::string>{"sg1", "sg2"}};
    doc.cron = {"*/5 * * * *", std::vector<std::string>{}};
    // Values pass through without validation: replicas -2 and httpPort -1 appear as given, the
    // unknown size "Small-2" gives 0 CPU and 0 memory, env values keep their spaces, and an empty
    // cron command still yields an empty array.
    EXPECT_EQ(dump_json(spec_of(doc)),
              R"({"cpuMillis":0,"cronCommand":[],"cronSchedule":"*/5 * * * *","env":{"A":" x ","B":""},)"
              R"("healthIntervalS":0,"healthPath":"/healthz","httpPort":-1,"image":"registry/shop:1","kind":"web",)"
              R"("memoryMb":0,"name":"shop","network":"net","replicas":-2,"securityGroups":["sg1","sg2"],"size":"Small-2"})");
}

TEST(BuildDeploySpec, StaticKindDropsServerKeys) {
    AppToml doc = web_app();
    doc.kind = "static";
    doc.scale.size = "small-2";
    doc.http.port = 8080;
    doc.http.checks = {"/", "5s", "2s"};
    doc.network = {"net", std::vector<std::string>{"sg"}};
    doc.cron.schedule = "@daily";
    doc.static_.dir = "public";
    // For kind "static", httpPort, the health keys, network and securityGroups are dropped, while
    // size, resources, env and the cron schedule stay. staticConfig appears with null and false
    // for its unset fields, and the override image replaces deploy.image.
    EXPECT_EQ(dump_json(spec_of(doc, std::string("reg/p/shop@sha256:ab"))),
              R"({"cpuMillis":500,"cronSchedule":"@daily","env":{},"image":"reg/p/shop@sha256:ab","kind":"static",)"
              R"("memoryMb":512,"name":"shop","replicas":1,"size":"small-2",)"
              R"("staticConfig":{"immutable":null,"notFound":null,"spa":false}})");

    doc.static_ = {std::nullopt, true, "404.html", std::vector<std::string>{"assets/*"}};
    // The set fields fill staticConfig. The first field of static_ (dir) appears in neither
    // expectation for staticConfig.
    EXPECT_EQ(dump_json(spec_of(doc)["staticConfig"]), R"({"immutable":["assets/*"],"notFound":"404.html","spa":true})");

    // Kind matching is case-sensitive: "Static" is built like a server app, so it keeps httpPort
    // and has no staticConfig.
    doc.kind = "Static";
    const auto ordinary = spec_of(doc);
    EXPECT_FALSE(ordinary.contains("staticConfig"));
    EXPECT_EQ(ordinary["httpPort"], 8080);
}

TEST(BuildDeploySpec, ImageChoice) {
    const std::string no_image = "no image — set [deploy].image in app.toml or pass --image";
    const std::string internal = "internal: a static deploy was about to be posted without a pushed artifact";
    struct Case {
        const char* kind;
        std::optional<std::string> deploy_image, override_image;
        std::optional<std::string> chosen;  // absent: the build fails
        const std::string* message;
    };
    // A non-blank override wins and is used as given, spaces included. A blank override, or a
    // blank or absent deploy image (Unicode white space counts as blank), means there is no image.
    // A static kind without an image fails with the internal message instead.
    const std::vector<Case> cases = {
        {"web", "img", std::nullopt, "img", nullptr},
        {"web", "img", " other ", " other ", nullptr},
        {"web", "img", "  ", std::nullopt, &no_image},
        {"web", "\u2003", std::nullopt, std::nullopt, &no_image},
        {"web", std::nullopt, std::nullopt, std::nullopt, &no_image},
        {"worker", "", std::nullopt, std::nullopt, &no_image},
        {"static", std::nullopt, std::nullopt, std::nullopt, &internal},
        {"static", "img", std::nullopt, "img", nullptr},
        {"static", "img", "", std::nullopt, &internal},
    };
    for (const auto& c : cases) {
        AppToml doc = web_app();
        doc.kind = c.kind;
        doc.deploy.image = c.deploy_image;
        auto built = build_deploy_spec(doc, c.override_image);
        if (c.chosen) {
            ASSERT_TRUE(built) << c.kind;
            EXPECT_EQ((*built)["spec"]["image"], *c.chosen);
        } else {
            ASSERT_FALSE(built) << c.kind;
            // Both kinds of failure, including the internal one, are reported as ErrorKind::Usage.
            EXPECT_EQ(built.error().kind, ErrorKind::Usage);
            EXPECT_EQ(built.error().message, *c.message);
        }
    }
}

TEST(Sizes, CatalogAsData) {
    // The catalog lists sizes from smallest to largest, and its nano-1, small-2 and large-1
    // entries match the size_resources results above.
    EXPECT_EQ(dump_json(sizes_to_json()),
              R"([{"cpuMillis":100,"memoryMb":128,"name":"nano-1"},{"cpuMillis":250,"memoryMb":256,"name":"small-1"},)"
              R"({"cpuMillis":500,"memoryMb":512,"name":"small-2"},{"cpuMillis":1000,"memoryMb":1024,"name":"medium-1"},)"
              R"({"cpuMillis":2000,"memoryMb":2048,"name":"medium-2"},{"cpuMillis":4000,"memoryMb":4096,"name":"large-1"}])");
}

}  // namespace
}  // namespace quarn
