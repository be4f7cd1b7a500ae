// The loopback server against the project's own readers and checks: catalogue pages and records, signed
// packages, revocation lists and runtime channels, browser sign-in with PKCE, account data with
// revisions, workflows, the scripted assistant, and the test switches.
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "contract/loaders.hpp"
#include "devserver/dev_keys.hpp"
#include "devserver/signed_documents.hpp"
#include "pack/installed.hpp"
#include "pack/package.hpp"
#include "server_process.hpp"
#include "verify/anchors.hpp"
#include "verify/keys.hpp"
#include "verify/revocation.hpp"
#include "verify/runtime_channels.hpp"

namespace nembra::devserver::testing {
namespace {

using common::Json;

// Milliseconds since the Unix epoch, the unit that issued_at, valid_until and expires_at are
// compared in below.
std::uint64_t now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Opened as binary so that the bytes reach the parsers unchanged on every platform. A file that
// cannot be opened gives an empty text, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string dump(const Json& v) {
    return common::write_compact(v).value_or("");
}

// One server process is shared by the whole suite, so rules, revocations, account data and quota
// carry over from test to test. A test that changes something must put it back, limit it with
// "times", or measure differences instead of absolute values.
class DevServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Later checks depend on these options: access tokens must begin with "nbt", and the
        // assistant test counts on a quota of three.
        server_ = new ServerProcess({"--token-prefix", "nbt", "--ai-quota", "3"});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The suite set-up only starts the process. A failed start leaves the port at 0 and is
    // reported here, before a test body sends its first request.
    void SetUp() override { ASSERT_GT(server_->port, 0) << server_->error; }
    static ServerProcess& server() { return *server_; }

    // Static because the suite set-up and tear-down are static and run without a fixture object;
    // inline lets it be defined inside the class.
    static inline ServerProcess* server_ = nullptr;
};

// ---- Catalogue ------------------------------------------------------------------------------------------

TEST_F(DevServer, SearchPagesThroughMoreThanOnePageWithCursors) {
    auto first = server().get("/api/v1/tools?limit=24&sort=recent");
    ASSERT_TRUE(first);
    // The checks on the two pages together need a catalogue of 25 to 48 tools: the first page must
    // be full and have a successor, and the second must hold something yet be the last.
    ASSERT_EQ(first->status, 200);
    auto page1 = contract::load_tool_list(first->json());
    ASSERT_TRUE(page1) << page1.error();
    ASSERT_EQ(page1->items.size(), 24U);
    ASSERT_TRUE(page1->next_cursor);
    // Starts at 1 so that each item is compared with the one before it. Equal publication dates
    // are allowed, since the order only has to be non-increasing.
    for (std::size_t i = 1; i < page1->items.size(); ++i)
        EXPECT_GE(page1->items[i - 1].published_at, page1->items[i].published_at);

    // The limit and sort are repeated because a cursor is refused with a different query. The
    // cursor goes into the address as it is, so it must consist of characters that need no
    // escaping.
    auto second = server().get("/api/v1/tools?limit=24&sort=recent&cursor=" + *page1->next_cursor);
    ASSERT_TRUE(second);
    auto page2 = contract::load_tool_list(second->json());
    ASSERT_TRUE(page2) << page2.error();
    EXPECT_FALSE(page2->next_cursor);
    EXPECT_FALSE(page2->items.empty());

    std::set<std::string> ids, categories;
    for (const auto* page : {&*page1, &*page2})
        for (const auto& item : page->items) {
            // insert() reports false for an id already present, so an item that appears on both
            // pages, or twice on one, fails here.
            EXPECT_TRUE(ids.insert(item.id).second) << item.id << " listed twice";
            categories.insert(item.category);
        }
    // More than 24 distinct ids can only be reached if the second page added new ones.
    EXPECT_GT(ids.size(), 24U);
    EXPECT_GE(categories.size(), 4U);
    for (const char* demo :
         {"calculatrice", "compteur-mots", "formateur-texte", "notes", "empreinte-fichier"})
        EXPECT_TRUE(ids.contains(demo)) << demo;
}

TEST_F(DevServer, SearchFiltersSortsAndRefusesBadParameters) {
    auto by_name = server().get("/api/v1/tools?limit=100&sort=name");
    ASSERT_TRUE(by_name);
    auto list = contract::load_tool_list(by_name->json());
    ASSERT_TRUE(list);
    // No cursor at a limit of 100 means that the whole catalogue fits in one answer. The tests
    // below that fetch this list to visit every tool depend on that.
    EXPECT_FALSE(list->next_cursor);

    // The query decodes to " Calcul " with a space on either side and a capital letter. It must
    // still find tools, so the server has to trim the text and ignore case.
    auto calc = server().get("/api/v1/tools?limit=24&sort=recent&q=%20Calcul%20");
    ASSERT_TRUE(calc);
    auto found = contract::load_tool_list(calc->json());
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->items.empty());
    for (const auto& item : found->items) {
        // A hit may come from the id, the name, the summary or a tag, so all of them are joined
        // and put in lower case before looking for the word.
        std::string haystack = item.id + " " + item.name + " " + item.summary;
        for (const auto& tag : item.tags)
            haystack += " " + tag;
        // std::tolower needs a value in the range of unsigned char. Without the inner cast, a byte
        // of an accented letter could be negative and the call undefined.
        for (char& c : haystack)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(haystack.find("calcul"), std::string::npos) << item.id;
    }

    auto security = server().get("/api/v1/tools?limit=24&sort=recent&category=security");
    ASSERT_TRUE(security);
    auto secure = contract::load_tool_list(security->json());
    ASSERT_TRUE(secure);
    ASSERT_FALSE(secure->items.empty());
    for (const auto& item : secure->items)
        EXPECT_EQ(item.category, "security");

    // The limits 0 and 101 lie just outside the accepted range, and sort names are case-sensitive.
    // A category without tools is a valid question with an empty answer, hence 200.
    struct Case {
        const char* query;
        int status;
    } cases[] = {
        {"limit=0", 400},   {"limit=101", 400},     {"limit=x", 400},
        {"sort=Name", 400}, {"cursor=bm9wZQ", 400}, {"category=nothing-here", 200},
    };
    for (const auto& c : cases) {
        auto answer = server().get(std::string("/api/v1/tools?") + c.query);
        ASSERT_TRUE(answer) << c.query;
        EXPECT_EQ(answer->status, c.status) << c.query;
    }
    // A cursor belongs to its query.
    auto page = contract::load_tool_list(server().get("/api/v1/tools?limit=5&sort=recent")->json());
    // The catalogue holds more than 24 tools, so a page of five always has a next cursor.
    ASSERT_TRUE(page && page->next_cursor);
    // The limit stays the same and only the sort changes, so the refusal can only come from the
    // mismatch between cursor and query.
    EXPECT_EQ(server().get("/api/v1/tools?limit=5&sort=name&cursor=" + *page->next_cursor)->status, 400);
}

// Visits each listed tool and checks that the list, the detail and the actions route tell the same
// story about it. The loaders receive the expected id, and for actions the version too.
TEST_F(DevServer, EveryToolHasAValidDetailAndActions) {
    auto all = contract::load_tool_list(server().get("/api/v1/tools?limit=100&sort=name")->json());
    ASSERT_TRUE(all);
    for (const auto& item : all->items) {
        auto detail_answer = server().get("/api/v1/tools/" + item.id);
        ASSERT_TRUE(detail_answer);
        ASSERT_EQ(detail_answer->status, 200) << item.id;
        auto detail = contract::load_tool_detail(detail_answer->json(), item.id);
        ASSERT_TRUE(detail) << item.id << ": " << detail.error();
        // The record inside the detail must equal the list entry in full, and the descriptor must
        // carry the same fingerprint; a client may have read either one first.
        EXPECT_EQ(detail->tool, item);
        EXPECT_EQ(detail->descriptor.sha256, item.sha256);

        auto actions_answer = server().get("/api/v1/tools/" + item.id + "/actions");
        ASSERT_TRUE(actions_answer);
        auto actions = contract::load_tool_actions(actions_answer->json(), item.id, item.version);
        ASSERT_TRUE(actions) << item.id << ": " << actions.error();
        // The actions are published twice, on their own route and inside the contract of the
        // detail, and the two copies must not drift apart.
        EXPECT_EQ(actions->actions, detail->contract.actions);
    }
    auto missing = server().get("/api/v1/tools/outil-inconnu");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->json()["error"]["code"] == "NOT_FOUND");
}

// Expects 200 for every listed download, so in a run of the whole suite it has to come before the
// test that revokes a tool, after which that download answers 410.
TEST_F(DevServer, DownloadsCarryTheFingerprintAndVerifyAgainstTheDevelopmentTrust) {
    auto trust = verify::parse_host_trust(read_file(server().trust()));
    ASSERT_TRUE(trust) << trust.error().message;
    // The server wrote its file in another process, while development_host_trust() builds the
    // value here. They are equal only because the dates are constants and the keys are the same in
    // both.
    EXPECT_EQ(*trust, development_host_trust());

    auto all = contract::load_tool_list(server().get("/api/v1/tools?limit=100&sort=name")->json());
    ASSERT_TRUE(all);
    for (const auto& item : all->items) {
        const std::string path = "/api/v1/downloads/" + item.id + "/" + item.version;
        // HEAD must give the fingerprint without a body, so that a client can learn it before it
        // downloads anything.
        auto head = server().request("HEAD", path);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("x-nembra-sha256"), item.sha256);
        EXPECT_TRUE(head->body.empty());

        auto get = server().get(path);
        ASSERT_TRUE(get);
        ASSERT_EQ(get->status, 200);
        EXPECT_EQ(get->header("Content-Length"), std::to_string(get->body.size()));
        auto detail = contract::load_tool_detail(server().get("/api/v1/tools/" + item.id)->json(), item.id);
        ASSERT_TRUE(detail);
        // The body arrives as a string, while the verifier takes bytes; the copy changes the type
        // and not the content.
        pack::Bytes bytes(get->body.begin(), get->body.end());
        // Checks the package against the descriptor from the detail route and the trust file from
        // disk, so the download, the catalogue and the trust have to agree.
        auto verified = pack::verify_package_with_host_trust(bytes, detail->descriptor, *trust, now());
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(verified) << item.id << ": " << verified.error().text();
    }
    // The copies the server keeps pass the start-time check of an installed package against its trust file.
    for (const auto& item : all->items) {
        // The layout is packages, id, version, then a file named after both: for notes 1.1.0 this
        // is packages/notes/1.1.0/notes-1.1.0.tool.
        const auto file =
            server().state() / "packages" / item.id / item.version / (item.id + "-" + item.version + ".tool");
        auto installed = pack::verify_installed_package(file, server().trust(), std::nullopt);
        EXPECT_TRUE(installed) << item.id << ": " << (installed ? "" : installed.error());
    }
    // Older versions stay downloadable; unknown ones are not found.
    auto older = server().request("HEAD", "/api/v1/downloads/calculatrice/0.9.0");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->status, 200);
    // The tool exists and only the version does not, so this shows that the version is looked up
    // too.
    EXPECT_EQ(server().get("/api/v1/downloads/calculatrice/9.9.9")->status, 404);
}

// ---- Signed documents -----------------------------------------------------------------------------------

TEST_F(DevServer, RevocationListsVerifyAndAdvanceAsEntriesAreAdded) {
    // The root is read from the file the server wrote beside its trust file, not from dev_keys(),
    // so the written file is tested along with the list.
    auto root = verify::parse_root_key(read_file(server().trust().parent_path() / "revocation-root.json"));
    ASSERT_TRUE(root);
    // The lambda returns a value, and ASSERT macros only work in functions returning void. It
    // therefore uses EXPECT and falls back to an empty document, which the signature check
    // afterwards would have to judge.
    auto fetch = [&] {
        auto doc = verify::deserialize_revocation_document(server().get("/api/v1/trust/revocations")->json());
        EXPECT_TRUE(doc);
        return doc.value_or(verify::revocation::Document{});
    };
    const auto before = fetch();
    ASSERT_TRUE(verify::verify_revocation_document(before, *root));
    // Both processes read the clock of the same machine, so the issue time cannot lie ahead of
    // this one unless the clock is set back.
    EXPECT_LE(before.issued_at, now());
    EXPECT_GT(before.valid_until, now());
    EXPECT_EQ(fetch(), before); // stable between requests, so a client's successor check passes

    // The descriptor is taken before the revocation, like that of a client that already knows the
    // tool; the new list must then cover it.
    auto detail = contract::load_tool_detail(server().get("/api/v1/tools/controle-sauvegardes")->json(),
                                             "controle-sauvegardes");
    ASSERT_TRUE(detail);
    auto revoked =
        server().admin("/__admin/revoke", Json{{"tool_id", "controle-sauvegardes"}, {"version", "1.0.0"}});
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->status, 200);
    const auto after = fetch();
    ASSERT_TRUE(verify::verify_revocation_document(after, *root));
    // The newer list comes first. The revocation dropped the cached list, so this one has a higher
    // version even if it was made in the same millisecond.
    EXPECT_TRUE(verify::is_revocation_successor(after, before));
    EXPECT_TRUE(verify::is_descriptor_revoked(after, detail->descriptor));
    // A revoked version answers 410, unlike an unknown one, which answers 404, so a client can
    // tell the two apart.
    EXPECT_EQ(server().get("/api/v1/downloads/controle-sauvegardes/1.0.0")->status, 410);

    ASSERT_EQ(server().admin("/__admin/revoke", Json{{"key", "retired-key-7"}})->status, 200);
    const auto keys = fetch();
    // Compared with the list that already held the artifact, so a key entry must extend that list
    // and not replace it. The key id need not belong to a key the server uses.
    EXPECT_TRUE(verify::is_revocation_successor(keys, after));
    EXPECT_TRUE(verify::is_key_revoked(keys, "retired-key-7"));
}

// Checks the envelope before and after a desktop version is set, with the runtime root taken from
// dev_keys() in this process.
TEST_F(DevServer, RuntimeChannelsVerifyAgainstTheDevelopmentRuntimeRoot) {
    const auto root = dev_keys().runtime_root.root_key();
    auto envelope = verify::deserialize_runtime_envelope(server().get("/api/v1/runtime/channels")->json());
    ASSERT_TRUE(envelope);
    EXPECT_TRUE(verify::verify_runtime_envelope(*envelope, root, 1, now()));
    ASSERT_TRUE(envelope->document.channels.staging);
    // The shared server is started without a desktop version, so the channels begin with the web
    // runtime only.
    EXPECT_FALSE(envelope->document.channels.staging->desktop);

    auto changed = server().admin("/__admin/runtime", Json{{"desktop_version", "1.0.4"}});
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200);
    auto next = verify::deserialize_runtime_envelope(server().get("/api/v1/runtime/channels")->json());
    ASSERT_TRUE(next);
    // The third argument is the lowest sequence accepted. Setting the version drops the cached
    // envelope and the next one is numbered at least one higher, so the old sequence plus one must
    // pass.
    EXPECT_TRUE(verify::verify_runtime_envelope(*next, root, envelope->document.sequence + 1, now()));
    ASSERT_TRUE(next->document.channels.stable && next->document.channels.stable->desktop);
    EXPECT_EQ(next->document.channels.stable->desktop->version, "1.0.4");
    // A desktop version needs three parts, so "1.0" is refused.
    EXPECT_EQ(server().admin("/__admin/runtime", Json{{"desktop_version", "1.0"}})->status, 400);
    // Null removes the desktop build again and leaves the shared server as this test found it.
    ASSERT_EQ(server().admin("/__admin/runtime", Json{{"desktop_version", nullptr}})->status, 200);
}

// scripts/setup provisions a developer build with the server's keys as its staging anchors.
TEST_F(DevServer, ADeveloperBuildTrustsTheServersDocumentsThroughItsStagingAnchors) {
    const auto& anchors = verify::built_in_trust_anchors();
    auto runtime_text = anchors.runtime_root("staging");
    auto revocation_text = anchors.revocation_root("staging");
    // A build without these anchors is a valid one, so the test is skipped rather than failed.
    // Both texts are needed, as each document has its own root.
    if (!runtime_text || runtime_text->empty() || !revocation_text || revocation_text->empty())
        GTEST_SKIP() << "this build has no staging anchors";
    auto runtime_root = verify::parse_root_key(*runtime_text);
    auto revocation_root = verify::parse_root_key(*revocation_text);
    ASSERT_TRUE(runtime_root && revocation_root);
    // With other staging keys built in, the signatures of this server could not verify, and that
    // would say nothing about the server.
    if (*runtime_root != dev_keys().runtime_root.root_key())
        GTEST_SKIP() << "staging anchors are not the development ones";
    auto envelope = verify::deserialize_runtime_envelope(server().get("/api/v1/runtime/channels")->json());
    ASSERT_TRUE(envelope);
    EXPECT_TRUE(verify::verify_runtime_envelope(*envelope, *runtime_root, 1, now()));
    auto list = verify::deserialize_revocation_document(server().get("/api/v1/trust/revocations")->json());
    ASSERT_TRUE(list);
    EXPECT_TRUE(verify::verify_revocation_document(*list, *revocation_root));
    // The anchors hold a list of host trusts. It must have exactly one entry, equal to the trust
    // that the server and this process both build.
    auto staging = verify::parse_host_trust_list(anchors.staging_trust);
    ASSERT_TRUE(staging);
    ASSERT_EQ(staging->size(), 1U);
    EXPECT_EQ(staging->front(), development_host_trust());
}

// ---- Account ----------------------------------------------------------------------------------------------

std::string base64url(const unsigned char* b, std::size_t n) {
    // The length from libsodium includes the closing zero byte. For a 32-byte digest it is 44: 43
    // characters without padding, plus the zero.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), b, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Cuts the string at that zero byte, which would otherwise stay part of it and spoil the JSON
    // text it goes into.
    out.resize(out.find('\0'));
    return out;
}

// What a sign-in leaves for the token exchange: the code from the redirect, the id of the request
// it belongs to and the verifier whose hash was sent at the start.
struct SignIn {
    std::string request_id, code, verifier, state;
};

// Plays the desktop and the browser up to the code: start, then the web page's redirect.
SignIn start_sign_in(const ServerProcess& s, const std::string& verifier) {
    // PKCE with S256: only the hash of the verifier is sent now. The verifier itself follows in
    // the token request, where the server can hash it and compare.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    const std::string state = "etat-" + verifier.substr(0, 10);
    auto start = s.request("POST", "/api/v1/auth/desktop/start",
                           dump(Json{{"challenge", base64url(digest, sizeof digest)},
                                     {"challenge_method", "S256"},
                                     {"redirect_uri", "http://127.0.0.1:45678/callback"},
                                     {"state", state}}));
    // EXPECT is used throughout because the function returns a value, which rules out the ASSERT
    // macros.
    EXPECT_TRUE(start && start->status == 200);
    const Json answer = start->json();
    const std::string id = answer.value("request_id", "");
    // Without a web port the server names the staging site as the place to sign in. The test then
    // asks the server itself for the same path.
    EXPECT_EQ(answer.value("authorization_url", ""),
              "https://staging.nembra.app/account/connect-desktop?request_id=" + id);
    auto page = s.get("/account/connect-desktop?request_id=" + id);
    EXPECT_TRUE(page && page->status == 302);
    // The redirect is read and not followed, since the test opens no listener on the callback
    // port.
    const std::string location = page ? page->header("Location") : "";
    const std::string prefix = "http://127.0.0.1:45678/callback?code=";
    EXPECT_EQ(location.substr(0, prefix.size()), prefix);
    // The code lies between the prefix and this marker. The marker has seven characters, so the
    // state begins at amp + 7 and must come back unchanged.
    const auto amp = location.find("&state=");
    EXPECT_EQ(location.substr(amp + 7), state);
    return SignIn{id, location.substr(prefix.size(), amp - prefix.size()), verifier, state};
}

// Account routes want both the token and the id of the account it belongs to, so both are taken
// from the same session.
httplib::Headers bearer(const Json& session) {
    return {{"Authorization", "Bearer " + session["access_token"].get<std::string>()},
            {"X-Nembra-Account", session["user_id"].get<std::string>()}};
}

// Each call signs in afresh, so a test that logs out ends its own session and not one that another
// test holds. The verifier has 43 characters, the shortest length PKCE allows.
Json signed_in_session(const ServerProcess& s) {
    const std::string verifier(43, 'v');
    SignIn in = start_sign_in(s, verifier);
    auto token =
        s.request("POST", "/api/v1/auth/desktop/token",
                  dump(Json{{"code", in.code}, {"request_id", in.request_id}, {"verifier", in.verifier}}));
    EXPECT_TRUE(token && token->status == 200);
    return token ? token->json() : Json();
}

// With --web-port the server also plays the web site's sign-in page, plain HTTP on the loopback: the page
// asks to approve the device, and the approval sends the browser back to the desktop's listener.
TEST(DevServerWebPage, ApprovalPageRedirectsToTheDesktop) {
    // Needs its own process because the web port changes the authorization address, which the
    // shared server must keep at the staging site. Port 0 lets the system pick a free one.
    ServerProcess s({"--web-port", "0"});
    ASSERT_GT(s.port, 0) << s.error;
    ASSERT_TRUE(s.web_origin.starts_with("http://127.0.0.1:")) << s.web_origin;
    // The code is never exchanged here, so the challenge only needs the right form and no matching
    // verifier.
    auto start = s.request("POST", "/api/v1/auth/desktop/start",
                           dump(Json{{"challenge", std::string(43, 'c')},
                                     {"challenge_method", "S256"},
                                     {"redirect_uri", "http://127.0.0.1:45678/callback"},
                                     {"state", "etat"}}));
    ASSERT_TRUE(start && start->status == 200);
    const std::string id = start->json().value("request_id", "");
    EXPECT_EQ(start->json().value("authorization_url", ""),
              s.web_origin + "/account/connect-desktop?request_id=" + id);

    httplib::Client web(s.web_origin);
    auto page = web.Get("/account/connect-desktop?request_id=" + id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Autoriser cet appareil"), std::string::npos);
    // The page must carry the request id in a form field, because the approval is a separate POST
    // that has to name the request again.
    EXPECT_NE(page->body.find("name=\"request_id\" value=\"" + id + "\""), std::string::npos);
    // An id that was never issued gives 404 on the page as well as on the approval, even when the
    // posted id contains markup.
    EXPECT_EQ(web.Get("/account/connect-desktop?request_id=req_unknown")->status, 404);
    EXPECT_EQ(
        web.Post("/account/connect-desktop", "request_id=<b>", "application/x-www-form-urlencoded")->status,
        404);

    auto approved =
        web.Post("/account/connect-desktop", "request_id=" + id, "application/x-www-form-urlencoded");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 302);
    const std::string location = approved->get_header_value("Location");
    // Approval ends in the same kind of redirect as on the API server: the callback with a code
    // first and the caller's state last.
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:45678/callback?code=")) << location;
    EXPECT_TRUE(location.ends_with("&state=etat")) << location;
    // The page is served on its own port only: the API port does not answer plain HTTP.
    EXPECT_NE(s.web_origin, "http://127.0.0.1:" + std::to_string(s.port));
}

TEST_F(DevServer, BrowserSignInChecksThePkceVerifierAndIssuesADeviceSession) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    SignIn in = start_sign_in(server(), verifier);
    // 43 characters is the length of 32 bytes in base64url without padding.
    EXPECT_EQ(in.code.size(), 43U);

    // A wrong verifier is refused and burns the request.
    auto wrong = server().request(
        "POST", "/api/v1/auth/desktop/token",
        dump(Json{{"code", in.code}, {"request_id", in.request_id}, {"verifier", verifier + "x"}}));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    auto replay = server().request(
        "POST", "/api/v1/auth/desktop/token",
        dump(Json{{"code", in.code}, {"request_id", in.request_id}, {"verifier", verifier}}));
    // This time the verifier is right, so the refusal shows that the failed attempt used up the
    // request. The order matters: tried first, the right verifier would have succeeded.
    EXPECT_EQ(replay->status, 400);

    // The first request is spent, so a new one is needed. The verifier may be the same, because
    // the code and the request id are new.
    SignIn again = start_sign_in(server(), verifier);
    auto token = server().request(
        "POST", "/api/v1/auth/desktop/token",
        dump(Json{{"code", again.code}, {"request_id", again.request_id}, {"verifier", verifier}}));
    ASSERT_TRUE(token);
    ASSERT_EQ(token->status, 200);
    const Json session = token->json();
    // The equal count together with the check of each name proves that the answer has exactly
    // these members, with none missing and none added.
    const std::set<std::string> members{"access_token", "token_type", "device_id",
                                        "user_id",      "expires_at", "scopes"};
    EXPECT_EQ(session.size(), members.size());
    for (const auto& m : members)
        EXPECT_TRUE(session.contains(m)) << m;
    const std::string access = session["access_token"];
    // Three characters of prefix and 43 of token make 46, which ties this check to the
    // "--token-prefix" option of the suite.
    EXPECT_EQ(access.size(), 46U);
    EXPECT_EQ(access.substr(0, 3), "nbt");
    EXPECT_GT(session["expires_at"].get<std::uint64_t>(), now());
    const auto scopes = session["scopes"];
    EXPECT_NE(std::find(scopes.begin(), scopes.end(), Json("sync:read")), scopes.end());
    // The code is good once.
    auto second = server().request(
        "POST", "/api/v1/auth/desktop/token",
        dump(Json{{"code", again.code}, {"request_id", again.request_id}, {"verifier", verifier}}));
    EXPECT_EQ(second->status, 400);

    // Each body breaks one rule and keeps the others: a challenge that is too short, a method
    // other than S256, and a redirect to a host that is not the loopback.
    struct Case {
        Json body;
    } bad_starts[] = {
        {Json{{"challenge", "short"},
              {"challenge_method", "S256"},
              {"redirect_uri", "http://127.0.0.1:1/callback"},
              {"state", "s"}}},
        {Json{{"challenge", std::string(43, 'a')},
              {"challenge_method", "plain"},
              {"redirect_uri", "http://127.0.0.1:1/callback"},
              {"state", "s"}}},
        {Json{{"challenge", std::string(43, 'a')},
              {"challenge_method", "S256"},
              {"redirect_uri", "http://evil.example/callback"},
              {"state", "s"}}},
    };
    for (const auto& c : bad_starts)
        EXPECT_EQ(server().request("POST", "/api/v1/auth/desktop/start", dump(c.body))->status, 400)
            << dump(c.body);
}

// Tries the account route with both headers, with none, with the wrong account and after logout,
// so that each condition is seen to matter by itself.
TEST_F(DevServer, AccountRoutesNeedTheBearerTokenAndTheAccountHeader) {
    const Json session = signed_in_session(server());
    auto me = server().request("GET", "/api/v1/me", "", bearer(session));
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200);
    EXPECT_EQ(me->json()["user"]["email"], "dev@nembra.test");

    EXPECT_EQ(server().get("/api/v1/me")->status, 401);
    httplib::Headers wrong_account = bearer(session);
    // Headers is a multimap, so adding a value would leave the right one in place as well. It has
    // to be erased first.
    wrong_account.erase("X-Nembra-Account");
    wrong_account.emplace("X-Nembra-Account", "someone-else");
    EXPECT_EQ(server().request("GET", "/api/v1/me", "", wrong_account)->status, 401);

    auto logout = server().request("POST", "/api/v1/auth/desktop/logout", "", bearer(session));
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 204);
    // The same headers worked above, so the refusal shows that logout ended the session on the
    // server.
    EXPECT_EQ(server().request("GET", "/api/v1/me", "", bearer(session))->status, 401);
}

// Follows the revision through successful and refused writes: a write must name the current
// revision in If-Match, and each success raises it by one.
TEST_F(DevServer, PreferencesAndLibraryChangeOnlyAgainstTheRevisionRead) {
    const Json session = signed_in_session(server());
    auto headers = [&](const std::string& if_match) {
        auto h = bearer(session);
        // An empty argument leaves If-Match out altogether, which is what the 428 case needs; an
        // empty header would be a different request.
        if (!if_match.empty()) h.emplace("If-Match", if_match);
        return h;
    };
    auto prefs = server().request("GET", "/api/v1/me/preferences", "", bearer(session))->json();
    // Read and not assumed, because the account is shared with the other tests and its revision
    // depends on what ran before.
    const auto revision = prefs["revision"].get<std::uint64_t>();
    EXPECT_TRUE(prefs["sync_enabled"].is_boolean());
    EXPECT_TRUE(prefs["preferences"].is_object());
    const std::string change = dump(Json{{"preferences", {{"theme", "dark"}}}});

    EXPECT_EQ(server().request("PATCH", "/api/v1/me/preferences", change, headers(""))->status, 428);
    // With a revision of 4, this sends "preferences-5" and gets 409. The next request sends 4,
    // succeeds and makes the revision 5.
    EXPECT_EQ(server()
                  .request("PATCH", "/api/v1/me/preferences", change,
                           headers("\"preferences-" + std::to_string(revision + 1) + "\""))
                  ->status,
              409);
    auto patched = server().request("PATCH", "/api/v1/me/preferences", change,
                                    headers("\"preferences-" + std::to_string(revision) + "\""));
    ASSERT_EQ(patched->status, 200);
    EXPECT_EQ(patched->json()["revision"], revision + 1);
    EXPECT_EQ(patched->json()["preferences"]["theme"], "dark");
    // The revision is the current one, so the refusal is about the value: theme names are
    // case-sensitive.
    EXPECT_EQ(server()
                  .request("PATCH", "/api/v1/me/preferences",
                           dump(Json{{"preferences", {{"theme", "Dark"}}}}),
                           headers("\"preferences-" + std::to_string(revision + 1) + "\""))
                  ->status,
              400);

    // A change made on another device meanwhile gives 409.
    auto library = server().request("GET", "/api/v1/me/library", "", bearer(session))->json();
    const auto lib_revision = library["revision"].get<std::uint64_t>();
    // Raises the library revision by one, as a write from another device would. If 7 was read, the
    // server is now at 8, so the add with 7 is refused and the same add with 8 succeeds.
    ASSERT_EQ(server().admin("/__admin/account", Json{{"bump", "library"}})->status, 200);
    const std::string add =
        dump(Json{{"adds", {{{"tag", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}, {"tool_id", "notes"}}}},
                  {"removes", Json::array()}});
    EXPECT_EQ(server()
                  .request("PUT", "/api/v1/me/library", add,
                           headers("\"library-" + std::to_string(lib_revision) + "\""))
                  ->status,
              409);
    auto added = server().request("PUT", "/api/v1/me/library", add,
                                  headers("\"library-" + std::to_string(lib_revision + 1) + "\""));
    ASSERT_EQ(added->status, 200);
    Json items = added->json()["items"];
    auto notes =
        std::find_if(items.begin(), items.end(), [](const Json& i) { return i["tool_id"] == "notes"; });
    // Must stop here on failure, since the iterator is dereferenced next.
    ASSERT_NE(notes, items.end());
    // A removal names the tags that the server listed for the item, not just the tool id. It is
    // sent against the read revision plus two: one step for the bump and one for the add.
    const std::string remove = dump(
        Json{{"adds", Json::array()}, {"removes", {{{"tags", (*notes)["tags"]}, {"tool_id", "notes"}}}}});
    auto removed = server().request("PUT", "/api/v1/me/library", remove,
                                    headers("\"library-" + std::to_string(lib_revision + 2) + "\""));
    ASSERT_EQ(removed->status, 200);
    const Json after = removed->json();
    for (const auto& item : after["items"])
        EXPECT_NE(item["tool_id"], "notes");
}

// Pushes one workflow against the revision that the list reports and checks that the revision
// covers the whole list, not a single workflow.
TEST_F(DevServer, WorkflowsAreListedAndPushedAgainstTheirRevision) {
    const Json session = signed_in_session(server());
    auto list = server().request("GET", "/api/v1/me/workflows", "", bearer(session));
    ASSERT_EQ(list->status, 200);
    const auto revision = list->json()["revision"].get<std::uint64_t>();
    const Json doc{{"workflow_version", "1.0"},
                   {"id", "parcours-1"},
                   {"name", "Essai"},
                   {"nodes", Json::array()},
                   {"edges", Json::array()}};
    auto h = bearer(session);
    h.emplace("If-Match", "\"workflows-" + std::to_string(revision) + "\"");
    auto pushed = server().request("PUT", "/api/v1/me/workflows/parcours-1", dump(doc), h);
    ASSERT_EQ(pushed->status, 200);
    // The identical request is refused the second time, because the first one moved the revision
    // on. Resending the same content is no exception.
    EXPECT_EQ(server().request("PUT", "/api/v1/me/workflows/parcours-1", dump(doc), h)->status, 409);
    auto after = server().request("GET", "/api/v1/me/workflows", "", bearer(session))->json();
    EXPECT_EQ(after["revision"], revision + 1);
    // Exactly one entry is expected, so no other test of the suite may leave a workflow in the
    // shared account.
    ASSERT_EQ(after["workflows"].size(), 1U);
    EXPECT_EQ(after["workflows"][0]["id"], "parcours-1");
}

// Works through planned steps, file bindings, scripted replies and the quota in that order. Each
// part depends on how many credits the earlier ones used, so a chat request added in between
// changes the later results.
TEST_F(DevServer, AssistantProposesTheLocalCalculatorStepRecordsRequestsAndEnforcesItsQuota) {
    const Json session = signed_in_session(server());
    const Json chat{{"attachments", Json::array()},
                    {"available_tool_ids", {"calculatrice", "notes"}},
                    {"consent_context", {{"ai_allowed", true}, {"contains_private_data", false}}},
                    {"messages", {{{"content", "Multiplie 25 par 48 puis ajoute 10"}, {"role", "user"}}}}};
    auto reply = server().request("POST", "/api/v1/ai/chat", dump(chat), bearer(session));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const Json r = reply->json();
    EXPECT_EQ(r["v"], 2);
    EXPECT_TRUE(r["reply"].is_string());
    // Two steps, the second bound to the first one's result.
    ASSERT_EQ(r["steps"].size(), 2U);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(r["steps"][0], (Json{{"action_id", "multiply"},
                                   {"input", {{"a", 25}, {"b", 48}}},
                                   {"requires_consent", true},
                                   {"tool_id", "calculatrice"}}));
    // The addition has only b as a fixed input. Its a is bound to the output "result" of step 0,
    // so running the steps gives 25 times 48, which is 1200, and then 1210.
    EXPECT_EQ(r["steps"][1], (Json{{"action_id", "add"},
                                   {"bind", {{"a", {{"output", "result"}, {"step", 0}}}}},
                                   {"input", {{"b", 10}}},
                                   {"requires_consent", true},
                                   {"tool_id", "calculatrice"}}));
    EXPECT_TRUE(r["quota"]["limit"].is_number_unsigned());

    auto logged = server().get("/__admin/requests?path=/api/v1/ai/chat")->json();
    ASSERT_FALSE(logged.empty());
    // The log is in order of arrival, so the last entry for this path is the request just sent.
    EXPECT_EQ(logged.back()["json"], chat);
    EXPECT_EQ(logged.back()["text"], dump(chat)); // the exact bytes received

    // One multiplication alone is one step.
    Json single = chat;
    single["messages"][0]["content"] = "Multiplie 25 par 48";
    const Json one = server().request("POST", "/api/v1/ai/chat", dump(single), bearer(session))->json();
    ASSERT_EQ(one["steps"].size(), 1U);
    EXPECT_EQ(one["steps"][0]["action_id"], "multiply");

    // A formatting request with an attached file: two steps bound to the file and to the first result.
    Json with_file = chat;
    with_file["attachments"] = {"text"};
    with_file["available_tool_ids"] = {"formateur-texte", "compteur-mots"};
    with_file["messages"][0]["content"] = "Formate ce fichier";
    const Json two = server().request("POST", "/api/v1/ai/chat", dump(with_file), bearer(session))->json();
    ASSERT_EQ(two["steps"].size(), 2U);
    // File 0 is the first attachment, and the formatted text of step 0 then becomes the input of
    // the counting step.
    EXPECT_EQ(two["steps"][0]["bind"], (Json{{"data_text", {{"file", 0}}}}));
    EXPECT_EQ(two["steps"][1]["bind"], (Json{{"text", {{"output", "text"}, {"step", 0}}}}));
    // Back to one credit used, as after the first request.
    ASSERT_EQ(server().admin("/__admin/account", Json{{"ai_used", 1}})->status, 200);

    // Scripted replies come first, with their status and headers.
    ASSERT_EQ(server()
                  .admin("/__admin/ai", Json{{"reply", {{"error", "x"}}},
                                             {"status", 429},
                                             {"headers", {{"X-Nembra-Limit-Source", "application"}}}})
                  ->status,
              200);
    auto scripted = server().request("POST", "/api/v1/ai/chat", dump(chat), bearer(session));
    EXPECT_EQ(scripted->status, 429);
    // The header value comes from the script above, which shows that the 429 was the scripted
    // reply.
    EXPECT_EQ(scripted->header("X-Nembra-Limit-Source"), "application");

    // The quota (3 here) runs out: 429 from the application limit.
    server().request("POST", "/api/v1/ai/chat", dump(chat), bearer(session));
    server().request("POST", "/api/v1/ai/chat", dump(chat), bearer(session));
    auto quota = server().request("GET", "/api/v1/ai/quota", "", bearer(session))->json();
    // With one credit used of three, the two requests above are enough to empty the quota. It is
    // read before the next request, so that the refusal can be put down to it.
    EXPECT_EQ(quota["remaining"], 0);
    auto refused = server().request("POST", "/api/v1/ai/chat", dump(chat), bearer(session));
    EXPECT_EQ(refused->status, 429);
    // Gives the credits back, so that other tests can use the assistant on the shared server.
    ASSERT_EQ(server().admin("/__admin/account", Json{{"ai_used", 0}})->status, 200);
}

// ---- Test switches --------------------------------------------------------------------------------------

TEST_F(DevServer, StatusRulesApplyTheGivenNumberOfTimesAndHitsAreCounted) {
    // Other tests may have called this route already, so the count is compared with its earlier
    // value. A route not yet called has no entry and counts as 0.
    const auto hits_before = server().get("/__admin/hits")->json().value("GET /api/v1/health", 0);
    ASSERT_EQ(server()
                  .admin("/__admin/rules", Json{{"path", "/api/v1/health"},
                                                {"status", 503},
                                                {"times", 2},
                                                {"body", "{\"error\":\"down\"}"}})
                  ->status,
              200);
    EXPECT_EQ(server().get("/api/v1/health")->status, 503);
    EXPECT_EQ(server().get("/api/v1/health")->body, "{\"error\":\"down\"}");
    EXPECT_EQ(server().get("/api/v1/health")->status, 200);
    // Three requests were made, two answered by the rule and one normally. All of them count, so a
    // hit is recorded whether or not a rule applies.
    EXPECT_EQ(server().get("/__admin/hits")->json()["GET /api/v1/health"], hits_before + 3);

    // Prefix rules with a method, and a redirect that names a Location.
    server().admin("/__admin/rules", Json{{"path", "/api/v1/downloads/*"},
                                          {"method", "GET"},
                                          {"status", 302},
                                          {"times", 1},
                                          {"headers", {{"Location", "https://example.invalid/"}}}});
    // The redirect is returned to the test and not followed. The rule had one use, so the same
    // download works again straight after.
    auto moved = server().get("/api/v1/downloads/notes/1.1.0");
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "https://example.invalid/");
    EXPECT_EQ(server().get("/api/v1/downloads/notes/1.1.0")->status, 200);

    // A rule without a path and a rule with an unknown member are both refused, so neither can
    // affect the requests of later tests.
    EXPECT_EQ(server().admin("/__admin/rules", Json{{"status", 500}})->status, 400);
    EXPECT_EQ(server().admin("/__admin/rules", Json{{"path", "/x"}, {"colour", "red"}})->status, 400);
}

TEST_F(DevServer, OversizedBodiesComeWithOrWithoutContentLength) {
    // The route also takes an array, which installs several rules at once. Each has a single use,
    // so both routes answer normally again after this test.
    server().admin("/__admin/rules",
                   Json::array({Json{{"path", "/api/v1/tools"},
                                     {"times", 1},
                                     {"oversize", {{"bytes", 1048577}, {"content_length", true}}}},
                                Json{{"path", "/api/v1/trust/revocations"},
                                     {"times", 1},
                                     {"oversize", {{"bytes", 1048577}, {"content_length", false}}}}}));
    auto declared = server().get("/api/v1/tools");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->header("Content-Length"), "1048577");
    EXPECT_EQ(declared->body.size(), 1048577U);
    // The oversized body is still valid JSON, so a client that rejects it does so because of its
    // size and not because of a parse error.
    EXPECT_TRUE(common::parse_strict(declared->body).has_value());
    auto chunked = server().get("/api/v1/trust/revocations");
    ASSERT_TRUE(chunked);
    // Without the header a client learns the size only by reading, so its limit has to work on the
    // bytes received.
    EXPECT_TRUE(chunked->header("Content-Length").empty());
    EXPECT_EQ(chunked->body.size(), 1048577U);
}

TEST_F(DevServer, DrippedBodiesArriveWholeAndResetsAndShortBodiesFailTheExchange) {
    server().admin(
        "/__admin/rules",
        Json{{"path", "/api/v1/tools/notes"}, {"times", 1}, {"drip", {{"bytes", 512}, {"interval_ms", 5}}}});
    // Fetched before the rule that cuts this answer short, so its size can serve as the full
    // length to compare with.
    auto normal = server().get("/api/v1/tools/calculatrice");
    auto dripped = server().get("/api/v1/tools/notes");
    ASSERT_TRUE(dripped);
    EXPECT_EQ(dripped->status, 200);
    // Loading the detail shows that the pieces of 512 bytes were put together without loss or
    // change.
    EXPECT_TRUE(contract::load_tool_detail(dripped->json(), "notes"));

    server().admin("/__admin/rules", Json{{"path", "/api/v1/health"}, {"times", 1}, {"reset", true}});
    // A reset gives no answer at all, so the result itself is empty. The next request succeeds
    // because the rule was used up.
    EXPECT_FALSE(server().get("/api/v1/health"));
    EXPECT_TRUE(server().get("/api/v1/health"));

    server().admin("/__admin/rules",
                   Json{{"path", "/api/v1/tools/calculatrice"}, {"times", 1}, {"close", true}});
    auto cut = server().get("/api/v1/tools/calculatrice");
    // An HTTP client may report the short body as a failure or hand over what it received, and
    // both outcomes are accepted.
    EXPECT_TRUE(!cut || cut->body.size() < normal->body.size());
    EXPECT_TRUE(server().get("/api/v1/tools/calculatrice"));
}

} // namespace
} // namespace nembra::devserver::testing

namespace nembra::devserver::testing {
namespace {

// Uses its own processes, since the options are read at start-up and would disturb the shared
// server.
TEST(DevServerFlags, RulesRevocationsAndTheDesktopVersionCanBeGivenOnTheCommandLine) {
    // The raw string lets the JSON rule keep its quotation marks without escapes, just as it would
    // be typed.
    ServerProcess s({"--rule", R"({"path":"/api/v1/health","status":418,"times":1})", "--revoke-artifact",
                     "notes@1.0.0", "--desktop-version", "1.0.4"});
    ASSERT_GT(s.port, 0) << s.error;
    EXPECT_EQ(s.get("/api/v1/health")->status, 418);
    EXPECT_EQ(s.get("/api/v1/health")->status, 200);
    // A revocation on the command line names one version: 1.0.0 is gone while 1.1.0 of the same
    // tool can still be downloaded.
    EXPECT_EQ(s.get("/api/v1/downloads/notes/1.0.0")->status, 410);
    EXPECT_EQ(s.get("/api/v1/downloads/notes/1.1.0")->status, 200);
    auto envelope = verify::deserialize_runtime_envelope(s.get("/api/v1/runtime/channels")->json());
    ASSERT_TRUE(envelope && envelope->document.channels.staging &&
                envelope->document.channels.staging->desktop);
    EXPECT_EQ(envelope->document.channels.staging->desktop->version, "1.0.4");

    // A bad flag stops the start-up with a message instead of serving something else.
    ServerProcess refused({"--desktop-version", "1.0"});
    // The process object is still created after a refused start, and a port of 0 is the sign that
    // nothing is being served.
    EXPECT_EQ(refused.port, 0);
}

} // namespace
} // namespace nembra::devserver::testing
