// The tool detail job: the detail, then the catalogue's actions for the version it names, handed back only
// when both describe the same actions (deep equality: number kinds and array order count, member order
// does not). Each case says which requests went out.
#include <gtest/gtest.h>

#include <functional>

#include "api/fakes.hpp"
#include "contract/fixtures.hpp"
#include "desktop/store/catalogue_state.hpp"

namespace nembra::desktop::store {
namespace {

namespace fx = contract::fixtures;
using common::Json;
using nembra::testing::FakeResponse;
using nembra::testing::FakeTransport;

// The defaults form a matching pair with status 200, so a case names just what it changes. The
// tables fill this with designated initialisers, which must follow the declaration order: moving a
// field here breaks cases that set two of them.
struct Answers {
    int detail_status = 200;
    int actions_status = 200;
    std::string detail_body = fx::detail().dump();
    std::string actions_body = fx::actions_document().dump();
};

// Keeps the outcome beside the requests sent, since the same error sentence can come after one
// request or after two.
struct JobRun {
    std::expected<contract::ToolDetail, api::ApiError> result;
    std::vector<std::string> urls;
};

// Runs the job to its end against scripted answers. The transport's lambda holds `answers` by
// reference, which is fine because the client and the transport both end with this call.
JobRun run(const Answers& answers, std::string tool_id = "text-tools", bool offline = false) {
    auto transport = std::make_shared<FakeTransport>(
        [&](const api::HttpRequest& r)
            -> std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure> {
            // The two requests are told apart by their path alone: a URL without "/actions" gets
            // the detail's answer.
            bool actions = r.url.find("/actions") != std::string::npos;
            int status = actions ? answers.actions_status : answers.detail_status;
            // A status other than 200 comes with an empty body, so the expected error has to
            // follow from the status and not from any text.
            return std::make_unique<FakeResponse>(
                status,
                status == 200 ? (actions ? answers.actions_body : answers.detail_body) : std::string());
        });
    api::ClientEnv env;
    env.transport = nembra::testing::factory_of(transport);
    auto client = api::ApiClient::create("https://api.example", offline, env);
    EXPECT_TRUE(client);
    JobRun out{tool_detail_job(*client, std::move(tool_id)), {}};
    // Copied after the job has returned, in sending order, so urls[0] is the first request.
    for (const auto& r : transport->requests)
        out.urls.push_back(r.url);
    return out;
}

// Folds success and failure into one string, so a table needs a single expected value per case.
std::string message(const JobRun& r) {
    return r.result ? std::string("(detail)") : api::catalogue_error_message(r.result.error());
}

// The actions document with a change to its first action.
std::string actions_with(const std::function<void(Json& first_action)>& change) {
    Json d = fx::actions_document();
    // The change receives a reference into d, so its edits are in the text dumped next.
    change(d["actions"][0]);
    return d.dump();
}

TEST(ToolDetailJob, EqualListsGiveTheDetailAfterTwoRequests) {
    JobRun r = run({});
    ASSERT_TRUE(r.result) << message(r);
    EXPECT_EQ(r.result->tool.id, "text-tools");
    ASSERT_EQ(r.urls.size(), 2u);
    // The order matters: the version to ask actions for is known once the detail has been read.
    EXPECT_EQ(r.urls[0].find("/actions"), std::string::npos);
    EXPECT_NE(r.urls[1].find("/api/v1/tools/text-tools/actions"), std::string::npos);
}

TEST(ToolDetailJob, ComparisonTable) {
    const std::string incoherent = "Actions de la fiche incohérentes.";
    // The first action's input schema written with its members in another order.
    std::string reordered = fx::actions_document().dump();
    // Has to match dump() byte for byte, with the members in alphabetical order and no spaces,
    // because it is searched for as plain text.
    const std::string from =
        R"({"additionalProperties":false,"properties":{"text":{"maxLength":100000,"type":"string"}},"required":["text"],"type":"object"})";
    const std::string to =
        R"({"type":"object","required":["text"],"properties":{"text":{"type":"string","maxLength":100000}},"additionalProperties":false})";
    // If the fixture's schema changes, this stops the test with a clear failure; replace() at npos
    // would throw instead.
    ASSERT_NE(reordered.find(from), std::string::npos);
    reordered.replace(reordered.find(from), from.size(), to);

    Json swapped = fx::actions_document();
    std::swap(swapped["actions"][0], swapped["actions"][1]);

    Json two_permissions_detail = fx::detail();
    // Both documents get the same two permissions in opposite orders, so their order is the one
    // difference between the action lists.
    two_permissions_detail["contract"]["actions"][0]["permissions"] =
        Json::array({"clipboard.write", "file.pick"});
    Json two_permissions_actions = fx::actions_document();
    two_permissions_actions["actions"][0]["permissions"] = Json::array({"file.pick", "clipboard.write"});

    // An answer that a case leaves out keeps its matching default, so each mismatch comes from the
    // named change.
    struct Case {
        const char* what;
        Answers answers;
        std::string expected; // "(detail)" when the detail is handed back
    } cases[] = {
        {"schema members in another written order", {.actions_body = reordered}, "(detail)"},
        {"same actions in another order", {.actions_body = swapped.dump()}, incoherent},
        {"permissions in another order",
         {.detail_body = two_permissions_detail.dump(), .actions_body = two_permissions_actions.dump()},
         incoherent},
        {"1.0 where the detail has 1",
         {.actions_body =
              actions_with([](Json& a) { a["output_schema"]["properties"]["words"]["minimum"] = 0.0; })},
         incoherent},
        {"description differing in letter case",
         {.actions_body = actions_with([](Json& a) { a["description"] = "count the words of a text."; })},
         incoherent},
        {"description differing in Unicode normalisation",
         {.detail_body =
              [] {
                  Json d = fx::detail();
                  // Here each é is the single code point C3 A9; the actions use e followed by the
                  // combining accent CC 81. They look alike but take 8 and 10 bytes, and must
                  // count as different.
                  d["contract"]["actions"][0]["description"] = "R\xC3\xA9sum\xC3\xA9";
                  return d.dump();
              }(),
          .actions_body = actions_with([](Json& a) { a["description"] = "Re\xCC\x81sume\xCC\x81"; })},
         incoherent},
        {"a new version published between the requests",
         {.actions_body =
              [] {
                  Json d = fx::actions_document();
                  // The actions themselves stay equal, so the separate sentence shows that the
                  // version is checked as well as the lists.
                  d["version"] = "1.2.4";
                  return d.dump();
              }()},
         "Identité des actions incohérente."},
    };
    for (const auto& c : cases) {
        JobRun r = run(c.answers);
        EXPECT_EQ(message(r), c.expected) << c.what;
        // Two requests for a mismatch too: it can be seen only after both answers, and the job
        // does not ask again.
        EXPECT_EQ(r.urls.size(), 2u) << c.what;
    }
}

TEST(ToolDetailJob, FailuresEndTheJobWithTheRequestsError) {
    struct Case {
        const char* what;
        Answers answers;
        std::string expected;
        // 1 means the job stopped at the detail, 2 that it also asked for the actions.
        std::size_t requests;
    } cases[] = {
        {"detail 404: no actions request", {.detail_status = 404}, "Cet outil n’est plus disponible.", 1},
        {"detail 500", {.detail_status = 500}, "Catalogue indisponible. Réessayez dans un instant.", 1},
        {"detail body not JSON", {.detail_body = "{"}, "Réponse du catalogue invalide.", 1},
        {"actions 404: the detail read is not returned",
         {.actions_status = 404},
         "Cet outil n’est plus disponible.",
         2},
    };
    for (const auto& c : cases) {
        JobRun r = run(c.answers);
        EXPECT_EQ(message(r), c.expected) << c.what;
        EXPECT_EQ(r.urls.size(), c.requests) << c.what;
    }
    // Both scripted answers are good, so the error comes from the client's offline flag, before
    // anything reaches the transport.
    JobRun offline = run({}, "text-tools", true);
    EXPECT_EQ(message(offline), "Hors connexion. Votre bibliothèque reste disponible.");
    EXPECT_TRUE(offline.urls.empty());
}

TEST(ToolDetailJob, InvalidIdsSendNothing) {
    // One rule broken per id: too short, an upper-case letter, a double hyphen, a hyphen at the
    // end, and 65 bytes.
    for (std::string id : {std::string("ab"), std::string("Text-tools"), std::string("text--tools"),
                           std::string("text-tools-"), std::string(65, 'a')}) {
        JobRun r = run({}, id);
        EXPECT_EQ(message(r), "Identifiant invalide.") << id;
        EXPECT_TRUE(r.urls.empty()) << id;
    }
    // The fixtures describe text-tools, not this id, so the check is that a request left and not
    // how the job ended.
    EXPECT_TRUE(run({}, std::string(64, 'a')).urls.size() > 0); // 64 bytes is an id
}

} // namespace
} // namespace nembra::desktop::store
