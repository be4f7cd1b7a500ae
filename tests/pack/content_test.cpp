/*
 * Checks the rules for a package's contents once it is a map from names to bytes. PackageSpec
 * supplies a valid manifest and contract, files() turns them into the map, and each case damages
 * that map before validate_package sees it. validate_package reports the first broken rule, so
 * cases that break two rules fix their order. read_package_entries starts from ZIP bytes instead
 * and skips the content rules, but still needs a readable archive, parsable metadata and a module.
 */
#include "pack/content.hpp"

#include <gtest/gtest.h>

#include "pack/printers.hpp"

#include "pack/package_fixture.hpp"

namespace nembra::pack {

namespace {

using testing::PackageSpec;

// Turns success into an "OK" error value, so one comparison covers both outcomes and a case that
// passes by mistake prints as a plain mismatch.
PackError error_of(const PackageFiles& files) {
    auto r = validate_package(files);
    return r ? PackError{"OK", ""} : r.error();
}

TEST(ValidatePackage, FourValidFilesPass) {
    auto r = validate_package(PackageSpec{}.files());
    ASSERT_TRUE(r) << r.error().code << " " << r.error().detail;
    EXPECT_EQ(r->first.id, "text-tools");
    EXPECT_EQ(r->second.tool_id, "text-tools");
    PackageSpec more_permissions;
    // The contract is left alone, so this list must still cover every permission its actions ask
    // for.
    more_permissions.manifest["permissions"] = {"clipboard.write", "file.pick", "file.read"};
    EXPECT_TRUE(validate_package(more_permissions.files()));
}

TEST(ValidatePackage, RulesInOrder) {
    struct Case {
        const char* what;
        // The files are already rendered when this runs, so changing the spec alone has no effect.
        // A case that edits the contract must write contract.json again.
        std::function<void(PackageSpec&, PackageFiles&)> change;
        PackError expected;
    };
    const std::string icon = "assets/icon.svg";
    const std::vector<Case> cases = {
        {"manifest missing",
         [](PackageSpec&, PackageFiles& f) { f.erase("manifest.json"); },
         {"MISSING_FILE", "manifest.json"}},
        {"manifest over 1 MiB",
         [](PackageSpec&, PackageFiles& f) { f["manifest.json"].resize(kMaxMetadataBytes + 1, ' '); },
         {"METADATA_LIMIT", "manifest.json"}},
        {"manifest exactly 1 MiB goes on to the JSON test",
         [](PackageSpec&, PackageFiles& f) {
             // Trailing spaces are legal JSON, so the padding alone would do no harm; the final
             // 'x' is what breaks the parse. INVALID_JSON instead of METADATA_LIMIT shows that the
             // limit includes exactly 1 MiB.
             f["manifest.json"].resize(kMaxMetadataBytes, ' ');
             f["manifest.json"].back() = 'x';
         },
         {"INVALID_JSON", "manifest.json"}},
        {"manifest invalid, contract missing",
         [](PackageSpec&, PackageFiles& f) {
             // This parses as JSON but lacks the other manifest members. The contract is removed
             // as well, to show that the manifest is judged completely before the contract is
             // looked for.
             f["manifest.json"] = testing::to_bytes(R"({"id":"text-tools"})");
             f.erase("contract.json");
         },
         {"INVALID_MANIFEST", "manifest.json"}},
        {"manifest behind a byte-order mark",
         [](PackageSpec&, PackageFiles& f) {
             // The parser must not skip a UTF-8 byte-order mark: the text behind it is still valid
             // JSON, yet the file is refused.
             f["manifest.json"].insert(f["manifest.json"].begin(), {0xEF, 0xBB, 0xBF});
         },
         {"INVALID_JSON", "manifest.json"}},
        {"contract with a second value",
         [](PackageSpec&, PackageFiles& f) {
             // Whitespace after the document is allowed, a second top-level value is not, so the
             // parser has to look at the rest of the file.
             f["contract.json"].push_back(' ');
             f["contract.json"].push_back('1');
         },
         {"INVALID_JSON", "contract.json"}},
        {"contract missing",
         [](PackageSpec&, PackageFiles& f) { f.erase("contract.json"); },
         {"MISSING_FILE", "contract.json"}},
        {"contract invalid",
         [](PackageSpec&, PackageFiles& f) { f["contract.json"] = testing::to_bytes("{}"); },
         {"INVALID_CONTRACT", "contract.json"}},
        {"contract of another tool",
         [](PackageSpec& s, PackageFiles& f) {
             // The contract stays valid on its own; only its tool_id no longer agrees with the
             // manifest's id.
             s.contract["tool_id"] = "other-tool";
             f["contract.json"] = testing::to_bytes(common::write_compact(s.contract).value());
         },
         {"METADATA_MISMATCH", "contract.json"}},
        {"action needs an undeclared permission",
         [](PackageSpec& s, PackageFiles& f) {
             // The manifest is not changed to declare this permission, so the fault lies between
             // the two files and is reported on the contract.
             s.contract["actions"][0]["permissions"] = {"network.fetch"};
             f["contract.json"] = testing::to_bytes(common::write_compact(s.contract).value());
         },
         {"METADATA_MISMATCH", "contract.json"}},
        {"fifth file, module missing too",
         [](PackageSpec&, PackageFiles& f) {
             // One file is added and one removed, so there are still four and a count alone would
             // notice nothing. The unexpected file is reported before the missing one.
             f["readme.txt"] = testing::to_bytes("x");
             f.erase("module.wasm");
         },
         {"UNREFERENCED_FILE", "readme.txt"}},
        {"second icon",
         [](PackageSpec&, PackageFiles& f) { f["assets/icon2.svg"] = testing::to_bytes("x"); },
         {"UNREFERENCED_FILE", "assets/icon2.svg"}},
        {"module missing",
         [](PackageSpec&, PackageFiles& f) { f.erase("module.wasm"); },
         {"MISSING_FILE", "module.wasm"}},
        {"icon and module missing",
         [&](PackageSpec&, PackageFiles& f) {
             // With both gone, the icon is reported first.
             f.erase(icon);
             f.erase("module.wasm");
         },
         {"MISSING_FILE", icon}},
        {"empty icon", [&](PackageSpec&, PackageFiles& f) { f[icon].clear(); }, {"INVALID_ASSET", icon}},
        {"bad module",
         [](PackageSpec&, PackageFiles& f) { f["module.wasm"] = testing::to_bytes("\0asm"); },
         {"INVALID_WASM_ABI", "module.wasm"}},
        {"257 entries",
         [](PackageSpec&, PackageFiles& f) {
             // Starting from four files, the loop adds x0 to x252, which makes 257. The added
             // files are empty, so no size limit is involved, and ARCHIVE_LIMIT instead of
             // UNREFERENCED_FILE shows that the count is checked first.
             for (int i = 0; f.size() < 257; ++i)
                 f["x" + std::to_string(i)] = {};
         },
         {"ARCHIVE_LIMIT", ""}},
        {"entry over 20 MiB",
         [](PackageSpec&, PackageFiles& f) { f["module.wasm"].resize(kMaxEntryBytes + 1); },
         {"ARCHIVE_LIMIT", ""}},
        {"entries over 25 MiB together",
         [&](PackageSpec&, PackageFiles& f) {
             // The module sits exactly at the entry limit, and module and icon together make
             // exactly 25 MiB. The manifest and contract bytes push the sum over, so no single
             // file is too large.
             f["module.wasm"].resize(kMaxEntryBytes);
             f[icon].resize(kMaxTotalBytes - kMaxEntryBytes);
         },
         {"ARCHIVE_LIMIT", ""}},
    };
    for (const auto& c : cases) {
        PackageSpec spec;
        // Rendered before the change, so that a case can edit raw bytes as well as the spec.
        PackageFiles files = spec.files();
        c.change(spec, files);
        EXPECT_EQ(error_of(files), c.expected) << c.what;
    }
}

TEST(ValidatePackage, IconPathRules) {
    // The manifest schema already refuses some of these; each ends as INVALID_MANIFEST or INVALID_ASSET,
    // never as success.
    for (std::string path : {"icon.svg", "assets/con.svg", "assets/icon.", "assets/a b.svg", "assets/"}) {
        PackageSpec spec;
        spec.manifest["icon_path"] = path;
        PackageFiles files = spec.files();
        const PackError e = error_of(files);
        // Either error is accepted, so the test does not depend on which paths the manifest schema
        // catches by itself.
        EXPECT_TRUE(e == PackError({"INVALID_ASSET", path}) ||
                    e == PackError({"INVALID_MANIFEST", "manifest.json"}))
            << path << ": " << e.code;
    }
    // This path gets through the manifest schema, so the later icon rule has to refuse it, and the
    // exact error is demanded here.
    PackageSpec top_level;
    top_level.manifest["icon_path"] = "icon.svg";
    EXPECT_EQ(error_of(top_level.files()), PackError({"INVALID_ASSET", "icon.svg"}));
}

TEST(ReadPackageEntries, RawValuesWithoutContentRules) {
    PackageSpec spec;
    PackageFiles files = spec.files();
    // validate_package would refuse both changes, as UNREFERENCED_FILE and INVALID_WASM_ABI; this
    // reader has to return the raw module bytes untouched.
    files["readme.txt"] = testing::to_bytes("extra");
    files["module.wasm"] = testing::to_bytes("not a module");
    auto entries = read_package_entries(testing::zip_files(files));
    ASSERT_TRUE(entries);
    EXPECT_TRUE(common::json_equal(entries->manifest, spec.manifest));
    EXPECT_TRUE(common::json_equal(entries->contract, spec.contract));
    EXPECT_EQ(entries->module, testing::to_bytes("not a module"));

    // Tests !r first, because error() may only be read when there is no value. Every failure below
    // must have the same kind, whichever rule was broken.
    auto integrity = [](const PackageFiles& f) {
        auto r = read_package_entries(testing::zip_files(f));
        return !r && r.error().kind() == core::CoreError::IntegrityError;
    };
    PackageFiles bad_json = spec.files();
    bad_json["contract.json"] = testing::to_bytes("{");
    EXPECT_TRUE(integrity(bad_json));
    PackageFiles bom = spec.files();
    bom["contract.json"].insert(bom["contract.json"].begin(), {0xEF, 0xBB, 0xBF});
    EXPECT_TRUE(integrity(bom));
    PackageFiles no_module = spec.files();
    no_module.erase("module.wasm");
    EXPECT_TRUE(integrity(no_module));
    PackageFiles big = spec.files();
    // Padding with spaces keeps the JSON valid, so only the size can be the reason for refusal.
    big["manifest.json"].resize(kMaxMetadataBytes + 1, ' ');
    EXPECT_TRUE(integrity(big));
    // A failure to read the archive itself must surface as the same kind as bad contents.
    auto not_zip = read_package_entries(as_bytes("not a zip archive at all"));
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().kind(), core::CoreError::IntegrityError);
}

} // namespace
} // namespace nembra::pack
