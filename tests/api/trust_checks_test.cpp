// The revocation client and the runtime update check against an HTTPS server serving signed documents
// made at test time, with an injected wall clock and test roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "api/account_server.hpp"
#include "api/texts.hpp"
#include "api/trust_checks.hpp"
#include "platform/files.hpp"
#include "verify/documents.hpp"

namespace nembra::api {
namespace {

using testing::Json;
namespace t = nembra::testing;

// Every test gets its own HTTPS server, data folder, clock and signed documents. A test changes
// config, now or the served documents, calls a check through the wrappers below, then compares the
// error text, the hit counters and the cache file left on disk. Handlers run on the server's side
// while the test waits, which is why the served documents are swapped under mutex.
class TrustChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // Both routes are registered before the server starts. The hit is counted before on_fetch
        // and the status are looked at, so a request answered with an error still shows in the
        // counter.
        server.http().Get(
            "/api/v1/trust/revocations", [this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard lock(mutex);
                ++revocation_hits;
                // The callback runs with mutex held and std::mutex is not recursive. A callback
                // that called serve() or env.wall_clock would deadlock, so it must change the
                // fields directly.
                if (on_fetch) on_fetch();
                // Any status but 200 is sent without a body, and the list is not written at all.
                if (revocation_status != 200) return void(res.status = revocation_status);
                res.set_content(verify::write_revocation_document_compact(served_list), "application/json");
            });
        server.http().Get(
            "/api/v1/runtime/channels", [this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard lock(mutex);
                ++channel_hits;
                if (on_fetch) on_fetch();
                res.set_content(verify::write_envelope_compact(served_envelope), "application/json");
            });
        // The port is read from the server further down, so the start has to come before the
        // client is created.
        server.start();
        // Staging and production share one root for each kind of document. A test can therefore
        // switch config.environment and go on serving documents signed by the same key.
        anchors.revocation_root_staging = verify::root_key_text("rev-root", rev_root.public_b64());
        anchors.revocation_root_production = anchors.revocation_root_staging;
        anchors.runtime_root_staging = verify::root_key_text("chan-root", chan_root.public_b64());
        anchors.runtime_root_production = anchors.runtime_root_staging;
        anchors.release_download = t::kPrefix;
        // The environment holds a pointer to the fixture's own anchors, so they have to live as
        // long as the checks use it.
        env.anchors = &anchors;
        // The lambda reads the field at each call instead of a copied value. Changing now moves
        // the clock for the next check, and on_fetch can move it in the middle of one.
        env.wall_clock = [this] {
            std::lock_guard lock(mutex);
            return now;
        };
        config = t::staging_config(dir.path() / "data");
        ClientEnv client_env;
        client_env.transport = t::transport_to_port(server.port());
        client = *ApiClient::create(t::kStagingOrigin, false, client_env);
        // The tests count on the default list being version 5, issued at 10000 and stale from
        // 20000, revoking k-old and the text-tool artifact with kDigestA. The starting clock of
        // 15000 lies inside that window. The default envelope has sequence 7.
        served_list = t::revocation_list(rev_root);
        served_envelope = t::envelope(chan_root, signer);
    }
    // config and client are read at call time, so a changed offline flag, environment or origin
    // applies from the next call.
    std::expected<void, std::string> artifact(const contract::Descriptor& d) {
        return check_artifact_revocation(config, client, d, env);
    }
    std::expected<void, std::string> key(std::string_view id) {
        return check_key_revocation(config, client, id, env);
    }
    // The path is worked out again on each call and follows config and the current root. The root
    // is dereferenced unchecked, so this needs an environment whose root can be resolved.
    std::filesystem::path revocation_file() {
        return revocation_cache_path(config, *revocation_root(config, env));
    }
    // Reads the stored state back from disk, limited to 1 MiB (1 << 20), so the tests judge what
    // was really written. Both results are dereferenced unchecked: call it only after a check that
    // stored a list.
    verify::RevocationCache revocation_cache() {
        return *verify::parse_revocation_cache(*platform::read_file_limited(revocation_file(), 1 << 20));
    }
    // The counterpart for the runtime document, with the same precondition: a successful check
    // must have written the file first.
    verify::RuntimeChannelsCache channels_cache() {
        return *verify::parse_runtime_channels_cache(
            *platform::read_file_limited(runtime_channels_cache_path(config), 1 << 20));
    }
    // The handler serializes served_list when a request arrives, so the new list takes effect at
    // the next fetch and a cache already on disk is untouched.
    void serve(verify::revocation::Document list) {
        std::lock_guard lock(mutex);
        served_list = std::move(list);
    }
    void serve(verify::Envelope envelope) {
        std::lock_guard lock(mutex);
        served_envelope = std::move(envelope);
    }
    // The defaults describe an artifact that is not revoked. Its digest is the one on the default
    // list, but there it belongs to text-tool, and a match needs both tool and digest.
    static contract::Descriptor descriptor(std::string key_id = "k-live", std::string tool = "other-tool",
                                           std::string digest = t::kDigestA) {
        return contract::Descriptor{
            1, std::move(tool), "1.0.0", "1.0", std::move(digest), std::move(key_id), "sig"};
    }

    t::HttpsServer server;
    t::TempDir dir;
    // Three separate keys: one root for revocation lists, one root for the channels envelope, and
    // the signer whose signature covers the document inside that envelope.
    t::TestKey rev_root{1}, chan_root{2}, signer{3};
    verify::TrustAnchors anchors;
    TrustEnv env;
    std::uint64_t now = 15'000;
    platform::DesktopConfig config;
    ApiClient client;
    std::mutex mutex;
    verify::revocation::Document served_list;
    verify::Envelope served_envelope;
    int revocation_status = 200;
    // Comparing these counters before and after a check tells an answer taken from the cache from
    // one that needed a request.
    int revocation_hits = 0;
    int channel_hits = 0;
    std::function<void()> on_fetch; // runs in the server, under `mutex`
};

TEST_F(TrustChecks, RevocationOnlineStoresOfflineReuses) {
    now = 10'000; // the list's issued_at: current
    // Offline with nothing stored yet, there is no list to judge by, and the check refuses instead
    // of letting the artifact pass.
    config.offline = true;
    EXPECT_EQ(artifact(descriptor()).error(), text::revocation_no_list);
    config.offline = false;
    ASSERT_TRUE(artifact(descriptor())) << artifact(descriptor()).error();
    // The clock reading is stored next to the list. Later checks compare against it to notice a
    // clock that was set back.
    EXPECT_EQ(revocation_cache().seen, now);
    EXPECT_EQ(revocation_cache().document, served_list);
    // Revoked: the key, or the exact artifact; a different digest or a capital letter does not match.
    EXPECT_EQ(artifact(descriptor("k-old")).error(), text::revoked);
    EXPECT_EQ(artifact(descriptor("k-live", "text-tool", t::kDigestA)).error(), text::revoked);
    EXPECT_TRUE(artifact(descriptor("k-live", "text-tool", t::kDigestB)));
    EXPECT_TRUE(artifact(descriptor("k-live", "Text-tool", t::kDigestA)));
    EXPECT_EQ(key("k-old").error(), text::revoked);
    EXPECT_TRUE(key("K-old"));

    config.offline = true;
    // The counter is taken after the online calls, so an unchanged value further down proves the
    // offline check sent no request.
    const int hits = revocation_hits;
    ASSERT_TRUE(artifact(descriptor("k-live", "x-tool")));
    EXPECT_EQ(revocation_hits, hits);
    EXPECT_EQ(revocation_cache().seen, 10'000u);
    // The end of the window is exclusive: at exactly 20000 the list is already stale. The k-old
    // answer shows that a revocation is looked up before staleness is reported.
    now = 20'000; // valid_until: stale, but a revocation is still told
    EXPECT_EQ(artifact(descriptor("k-live", "x-tool")).error(), text::revocation_stale);
    EXPECT_EQ(artifact(descriptor("k-old")).error(), text::revoked);
}

TEST_F(TrustChecks, RevocationClockSetBack) {
    ASSERT_TRUE(key("k-live"));
    // The clock is now 14999 against a stored reading of 15000. That is still inside the list's
    // own window, so the refusal comes from the stored reading alone. The unchanged hit counter
    // shows the comparison is made before any request.
    now -= 1;
    const int hits = revocation_hits;
    EXPECT_EQ(key("k-live").error(), text::revocation_clock_back);
    config.offline = true;
    EXPECT_EQ(key("k-live").error(), text::revocation_clock_back);
    EXPECT_EQ(revocation_hits, hits);
    now += 1; // equal to seen: fine
    EXPECT_TRUE(key("k-live"));
}

TEST_F(TrustChecks, RevocationReplaysAndWithdrawalsAreRefused) {
    ASSERT_TRUE(key("k-live"));
    // The raw bytes are kept, not the parsed cache, so any rewrite with other content during the
    // refusals below would show.
    const auto before = *platform::read_file_limited(revocation_file(), 1 << 20);
    // The second argument is the list's version; the stored list has version 5. Each candidate is
    // signed by the right root, so what gets it refused is its relation to the stored list or to
    // the clock.
    std::vector<verify::revocation::Document> bad;
    bad.push_back(t::revocation_list(rev_root, 4));                                // older
    bad.push_back(t::revocation_list(rev_root, 5, {"k-old", "k-more"}));           // same version, other list
    bad.push_back(t::revocation_list(rev_root, 6, {"k-new"}));                     // withdraws k-old
    bad.push_back(t::revocation_list(rev_root, 6, {"k-old"}, {}, 16'000, 30'000)); // not yet issued
    // The clock stands at 15000, equal to this list's end, and an end that has just been reached
    // already counts as expired.
    bad.push_back(t::revocation_list(rev_root, 6, {"k-old"}, {}, 1'000, 15'000));  // expired
    for (auto& list : bad) {
        serve(list);
        EXPECT_EQ(key("k-live").error(), text::revocation_replayed) << list.version;
        EXPECT_EQ(*platform::read_file_limited(revocation_file(), 1 << 20), before);
    }
    // The keys are cleared after signing, so the signature no longer fits the content. The list
    // would also withdraw k-old, yet the error names the signature: that is judged before the
    // comparison with the stored list.
    auto forged = t::revocation_list(rev_root, 6);
    forged.revoked_keys.clear();
    serve(forged);
    EXPECT_EQ(key("k-live").error(), text::revocation_signature_invalid);
    // A newer list that revokes the key is stored before the verdict; offline keeps answering REVOKED.
    serve(t::revocation_list(rev_root, 6, {"k-old", "k-live"}));
    EXPECT_EQ(key("k-live").error(), text::revoked);
    EXPECT_EQ(revocation_cache().document.version, 6u);
    // Had the verdict come before the write, the cache would still hold version 5, which does not
    // revoke k-live, and this offline check would pass.
    config.offline = true;
    EXPECT_EQ(key("k-live").error(), text::revoked);
}

// A server issues its documents when asked, after the check read the clock: they are current.
TEST_F(TrustChecks, DocumentsIssuedWhileBeingFetchedAreCurrent) {
    // The list is issued at 16000 while the check starts at 15000. Judged by the first clock
    // reading it would be refused as not yet issued; seen ending at 16000 shows that the clock is
    // read again after the fetch.
    serve(t::revocation_list(rev_root, 5, {"k-old"}, {}, 16'000, 30'000));
    // The maximum keeps the clock from moving backwards if the callback runs again at a later
    // time.
    on_fetch = [this] { now = std::max<std::uint64_t>(now, 16'000); };
    ASSERT_TRUE(key("k-live")) << key("k-live").error();
    EXPECT_EQ(revocation_cache().seen, 16'000u);

    // The same situation for the envelope: it becomes valid at 17000 and the check starts at
    // 16500.
    serve(t::envelope(chan_root, signer, 7, 17'000, 999'999));
    // Both handlers call on_fetch, and the runtime check also consults the revocation list for the
    // signing key. A fixed value gives the same clock whichever request comes first.
    on_fetch = [this] { now = 17'000; };
    // This must not be below 16000, the reading stored with the revocation list above, or the key
    // check would report a clock set back.
    now = 16'500;
    auto update = check_runtime_channels(config, client, env);
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ(channels_cache().seen, 17'000u);
}

TEST_F(TrustChecks, RevocationCacheThatReadsButFailsItsSignatureBlocksEveryCheck) {
    ASSERT_TRUE(key("k-live"));
    // Only the key list is altered and the file is written back in its proper format. It still
    // parses, but its signature no longer covers the content.
    auto cache = revocation_cache();
    cache.document.revoked_keys.clear(); // altered after writing
    ASSERT_TRUE(platform::write_file_atomic(revocation_file(), *verify::write_revocation_cache(cache)));
    // Even online, the check reports the bad signature instead of fetching a fresh list over it. A
    // file that cannot be parsed is treated differently, as the next test shows.
    EXPECT_EQ(key("k-live").error(), text::revocation_signature_invalid);
    config.offline = true;
    EXPECT_EQ(key("k-live").error(), text::revocation_signature_invalid);
    // Another origin has a cache of its own.
    config.api_origin = "https://api.nembra.app";
    // The check is still offline, so the other origin's missing cache cannot be filled by a
    // request and the answer is that no list exists.
    EXPECT_EQ(key("k-live").error(), text::revocation_no_list);
}

TEST_F(TrustChecks, DamagedRevocationCacheCountsAsAbsent) {
    ASSERT_TRUE(key("k-live"));
    // The bytes of a valid cache are the raw material for the truncated, oversized and linked
    // variants.
    const std::string good = *platform::read_file_limited(revocation_file(), 1 << 20);
    struct Case {
        std::string what;
        std::string bytes;
        // Cases that give just a name and bytes are plain files through this default.
        enum { File, Link, Folder } kind = File;
    };
    // One level above the cache folder, so the count of renamed entries in that folder does not
    // meet this file.
    const std::filesystem::path elsewhere = revocation_file().parent_path().parent_path() / "elsewhere.json";
    // In the oversized case the added spaces are legal after a JSON value, so it is the length
    // that makes the file unacceptable.
    const Case cases[] = {
        {"garbage", "\x89PNG not a cache at all"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"wrong shape", "{\"document\":1}"},
        {"over its size", good + std::string(verify::kRevocationCacheMaxBytes, ' ')},
        // A link (even to a good copy) or a folder in its place is set aside, renamed, when the list is
        // stored.
        {"link elsewhere", good, Case::Link},
        {"folder", "", Case::Folder},
    };
    for (const Case& c : cases) {
        // Clears whatever the previous case left, be it file, link or folder. For a symbolic link
        // it removes the link and not its target.
        std::filesystem::remove_all(revocation_file());
        if (c.kind == Case::File) {
            ASSERT_TRUE(platform::write_file_atomic(revocation_file(), c.bytes)) << c.what;
        } else if (c.kind == Case::Link) {
            ASSERT_TRUE(platform::write_file_atomic(elsewhere, c.bytes));
            std::filesystem::create_symlink(elsewhere, revocation_file());
        } else {
            // The child makes the folder non-empty, so a plain remove could not clear it out of
            // the way.
            std::filesystem::create_directories(revocation_file() / "x");
        }
        // Offline it is as if no list had ever been fetched, and the file is left for the next online check.
        config.offline = true;
        EXPECT_EQ(key("k-live").error(), text::revocation_no_list) << c.what;
        EXPECT_EQ(artifact(descriptor()).error(), text::revocation_no_list) << c.what;
        // Online the list is fetched again and replaces it.
        config.offline = false;
        // Exactly one more request is expected: the damaged file leads to a fetch, and one fetch
        // is enough to repair it.
        const int hits = revocation_hits;
        EXPECT_TRUE(key("k-live")) << c.what;
        EXPECT_EQ(revocation_hits, hits + 1) << c.what;
        EXPECT_EQ(revocation_cache().document, served_list) << c.what;
        EXPECT_EQ(key("k-old").error(), text::revoked) << c.what;
        // Going offline again proves that the repaired file on disk can be used, not just the list
        // held during the online check.
        config.offline = true;
        EXPECT_TRUE(key("k-live")) << c.what;
        if (c.kind != Case::File) {
            // Exactly one renamed entry must remain, although two online checks ran since the
            // damage: the second found a proper file and set nothing aside.
            std::size_t aside = 0;
            for (const auto& entry : std::filesystem::directory_iterator(revocation_file().parent_path()))
                if (entry.path().filename().string().starts_with(revocation_file().filename().string() +
                                                                 ".damaged-"))
                    ++aside;
            EXPECT_EQ(aside, 1u) << c.what;
            // The renamed entries are deleted so that the next case counts from zero.
            for (const auto& entry : std::filesystem::directory_iterator(revocation_file().parent_path()))
                if (entry.path().filename().string().find(".damaged-") != std::string::npos)
                    std::filesystem::remove_all(entry.path());
        }
    }
    // The link's target is unchanged, so storing the list replaced the link itself and did not
    // write through it.
    EXPECT_EQ(*platform::read_file_limited(elsewhere, 1 << 20), good);
}

TEST_F(TrustChecks, RevocationRootFileAndChannel) {
    // No built-in root exists for this environment, so the check fails until a root file in the
    // data folder supplies one.
    config.environment = "other";
    EXPECT_EQ(key("k-live").error(), text::revocation_channel_unknown);
    const auto root_file = config.data_dir / "revocation-root.json";
    ASSERT_TRUE(
        platform::write_file_atomic(root_file, verify::root_key_text("rev-root", rev_root.public_b64())));
    EXPECT_TRUE(key("k-live"));
    // Another root id names another cache file, and its lists are not signed by it.
    ASSERT_TRUE(
        platform::write_file_atomic(root_file, verify::root_key_text("rev-root-2", rev_root.public_b64())));
    // The public key is the same as before and just the id differs. That is enough to select
    // another cache file and to refuse a list signed under the old id, so the id has to match as
    // well as the key.
    EXPECT_NE(revocation_file(), revocation_cache_path(config, verify::RootKey{"rev-root", ""}));
    EXPECT_EQ(key("k-live").error(), text::revocation_signature_invalid);
    // At 4097 bytes, one over 4096, the file is refused for its size. It is an error and not a
    // missing file, so the check does not fall back to another root.
    ASSERT_TRUE(platform::write_file_atomic(root_file, std::string(4097, ' ')));
    EXPECT_EQ(key("k-live").error(), "Fichier local trop volumineux.");
    // This file is small enough to be read, so here the refusal comes from its content.
    ASSERT_TRUE(platform::write_file_atomic(root_file, R"({"id":"a","public_key_base64":"b","x":1})"));
    EXPECT_EQ(key("k-live").error(), text::revocation_root_invalid);
}

TEST_F(TrustChecks, RevocationFetchErrors) {
    revocation_status = 404;
    EXPECT_EQ(key("k-live").error(), text::not_found);
    revocation_status = 500;
    EXPECT_EQ(key("k-live").error(), text::unavailable);
    // config.offline is still false, so the check goes as far as the client, which refuses by
    // itself. The message is therefore the client's and not the one for a missing list.
    client.offline = true; // the client's own flag
    EXPECT_EQ(key("k-live").error(), text::offline);
}

TEST_F(TrustChecks, RuntimeFirstCheckAndOfflineReuse) {
    config.offline = true;
    // With no stored document an offline check asks the user to reconnect, and the counter
    // confirms that nothing was requested.
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_reconnect);
    EXPECT_EQ(channel_hits, 0);
    config.offline = false;
    auto update = check_runtime_channels(config, client, env);
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version, "1.1.0"); // the staging release
    EXPECT_EQ(channels_cache().seen, now);

    config.offline = true;
    // The stored envelope is still valid at 500000, but the revocation list ended at 20000, so the
    // signing key can no longer be cleared.
    now = 500'000;
    update = check_runtime_channels(config, client, env);
    // Offline, the signing key is checked against the stored revocation list, stale by now.
    EXPECT_EQ(update.error(), text::revocation_stale);
    // Going from 500000 back to 16000 is accepted because the failed check recorded nothing: both
    // caches still hold 15000. Had either stored 500000, this would be reported as a clock set
    // back.
    now = 16'000;
    update = check_runtime_channels(config, client, env);
    ASSERT_TRUE(update) << update.error();
    EXPECT_EQ(channels_cache().seen, 16'000u);
    // The revocation list is stale here too, yet the error is the document's own, so its validity
    // is judged before the signing key.
    now = 1'000'000; // past the document's expiry
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_rejected);
}

TEST_F(TrustChecks, RuntimeReplayEquivocationAndClock) {
    ASSERT_TRUE(check_runtime_channels(config, client, env));
    // The first check stored sequence 7. A lower number is a replay, the same number with other
    // content is equivocation, and the same number with the same content is accepted again.
    serve(t::envelope(chan_root, signer, 6));
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_rejected);
    serve(t::envelope(chan_root, signer, 7, 10'000, 999'999));
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_equivocal);
    serve(t::envelope(chan_root, signer, 7));
    EXPECT_TRUE(check_runtime_channels(config, client, env));
    serve(t::envelope(chan_root, signer, 8));
    EXPECT_TRUE(check_runtime_channels(config, client, env));
    // The clock is 14999 and both caches hold 15000. The message is the runtime one, so the
    // channels cache is compared before the revocation cache.
    now -= 1;
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_clock_back);
    config.offline = true;
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_clock_back);
}

TEST_F(TrustChecks, RuntimeCacheFileRules) {
    ASSERT_TRUE(check_runtime_channels(config, client, env));
    const auto path = runtime_channels_cache_path(config);
    // One byte over 65536. Unlike a damaged revocation cache, an unusable channels cache stops the
    // check even online and is not silently fetched again.
    ASSERT_TRUE(platform::write_file_atomic(path, std::string(65'537, ' ')));
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), "Fichier local trop volumineux.");
    verify::RuntimeChannelsCache cache{served_envelope, now};
    // The local variable does not get in the way of text:: below, because lookup of a name before
    // :: ignores variables.
    std::string text = *verify::write_runtime_channels_cache(cache);
    // Inserts a member just before the closing brace, which relies on the writer ending its output
    // with that brace. The result is valid JSON, but the extra member is refused.
    text.insert(text.size() - 1, ",\"x\":1");
    ASSERT_TRUE(platform::write_file_atomic(path, text));
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_cache_invalid);
    // Two origins, two files.
    config.api_origin = "https://api.nembra.app";
    EXPECT_NE(runtime_channels_cache_path(config), path);
}

TEST_F(TrustChecks, RuntimeVersionsAndChannels) {
    // Each environment reads its own channel: staging ignores 9.9.9 on stable, and production
    // ignores 2.0.0 on staging. For staging, 1.0.3 is not offered and 1.0.4 is. Versions compare
    // as numbers: 1.0.10 is offered, though as text it would sort below 1.0.3.
    struct Case {
        std::string environment;
        std::optional<std::string> staging, stable;
        // Empty means the check succeeds without an update to offer, which is not an error.
        std::optional<std::string> expected;
    } cases[] = {
        {"staging", "1.0.3", "9.9.9", std::nullopt},      {"staging", "1.0.4", std::nullopt, "1.0.4"},
        {"staging", "1.1.0", std::nullopt, "1.1.0"},      {"staging", "1.0.2", std::nullopt, std::nullopt},
        {"staging", "10.0.0", std::nullopt, "10.0.0"},    {"production", "2.0.0", std::nullopt, std::nullopt},
        {"production", std::nullopt, "1.0.10", "1.0.10"},
    };
    // The cases share one cache, so each needs a higher sequence than the last. The seven cases
    // use 8 to 14 and the final envelope 15; a repeated number would be refused as equivocal.
    std::uint64_t sequence = 7;
    for (const auto& k : cases) {
        config.environment = k.environment;
        auto e = t::envelope(chan_root, signer, ++sequence);
        e.document.channels.staging.reset();
        e.document.channels.stable.reset();
        if (k.staging) e.document.channels.staging = t::release(true, *k.staging);
        if (k.stable) e.document.channels.stable = t::release(true, *k.stable);
        // The channels were changed after the envelope was signed, so the document has to be
        // signed again or the check would refuse its signature.
        t::resign(e.document, signer);
        serve(e);
        auto update = check_runtime_channels(config, client, env);
        ASSERT_TRUE(update) << update.error();
        if (k.expected) {
            ASSERT_TRUE(update->has_value()) << *k.expected;
            EXPECT_EQ((*update)->version, *k.expected);
        } else {
            EXPECT_FALSE(update->has_value());
        }
    }
    auto e = t::envelope(chan_root, signer, ++sequence);
    // The envelope is accepted, but a release built with false is not offered, unlike those built
    // with true above.
    e.document.channels.staging = t::release(false);
    t::resign(e.document, signer);
    serve(e);
    config.environment = "staging";
    EXPECT_FALSE(check_runtime_channels(config, client, env)->has_value());
    config.environment = "other";
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::runtime_channel_unknown);
}

TEST_F(TrustChecks, RuntimeRevokedSigningKeyWritesNothing) {
    // sign-1 is the id of the key that signs the served envelope. Version 5 raises no conflict
    // because nothing has been cached yet in this test.
    serve(t::revocation_list(rev_root, 5, {"k-old", "sign-1"}));
    EXPECT_EQ(check_runtime_channels(config, client, env).error(), text::revoked);
    // The key is judged before the document is stored, the reverse of the revocation list, which
    // is stored before its verdict.
    EXPECT_FALSE(std::filesystem::exists(runtime_channels_cache_path(config)));
}

} // namespace
} // namespace nembra::api
