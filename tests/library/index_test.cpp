#include "library/index.hpp"

#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/labels.hpp"
#include "library/versions.hpp"
#include "platform/files.hpp"

namespace nembra::library {
namespace {

using namespace testing;

const std::string kSha(64, 'a');

std::string entry_json(const std::string& current, const std::string& versions,
                       const std::string& extra = "") {
    return R"({"current":")" + current + R"(","versions":{)" + versions + "}" + extra + "}";
}
std::string version_json(const std::string& v, const std::string& sha = kSha) {
    return "\"" + v + R"(":{"sha256":")" + sha + R"(","blocked":false})";
}
std::string index_json(const std::string& tools) {
    return R"({"schema_version":1,"revision":4,"tools":{)" + tools + "}}";
}

TEST(IndexFormat, WrittenExactly) {
    LibraryIndex index;
    index.revision = 7;
    LibraryEntry b;
    b.current = "1.10.0";
    b.versions["1.10.0"] = {std::string(64, 'b'), false};
    b.versions["1.2.0"] = {std::string(64, 'c'), true};
    b.pending = PendingUpdate{"1.2.0", "1.10.0", std::string(32, 'd'), true};
    b.previous = "1.2.0";
    LibraryEntry a;
    a.current = "0.1.0";
    a.versions["0.1.0"] = {kSha, false};
    index.tools["zeta-tool"] = b;
    index.tools["alpha"] = a;
    const std::string expected =
        R"({"schema_version":1,"revision":7,"tools":{"alpha":{"current":"0.1.0","previous":null,"versions":{"0.1.0":{"sha256":")" +
        kSha +
        R"(","blocked":false}},"pending":null},"zeta-tool":{"current":"1.10.0","previous":"1.2.0","versions":{"1.10.0":{"sha256":")" +
        std::string(64, 'b') + R"(","blocked":false},"1.2.0":{"sha256":")" + std::string(64, 'c') +
        R"(","blocked":true}},"pending":{"previous":"1.2.0","candidate":"1.10.0","backup":")" +
        std::string(32, 'd') + R"(","had_data":true}}}})";
    EXPECT_EQ(write_library_index(index), expected);
    auto back = parse_library_index(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, index);
}

TEST(IndexFormat, ReaderRules) {
    const std::string good_tool = "\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0"));
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {index_json(good_tool), true},
        {"{}", false},
        {index_json(good_tool).substr(0, index_json(good_tool).size() - 1) + R"(,"extra":1})", false},
        {index_json(good_tool) + " x", false},
        {index_json(good_tool) + " \r\n\t", true},
        // A record's key given twice is refused, at every level.
        {R"({"schema_version":1,"schema_version":1,"revision":4,"tools":{}})", false},
        {index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0"), R"(,"current":"1.0.0")")),
         false},
        {index_json("\"ab-c\":" + entry_json("1.0.0", R"("1.0.0":{"sha256":")" + kSha +
                                                          R"(","blocked":false,"blocked":true})")),
         false},
        // Inside tools and versions the last value wins.
        {index_json(good_tool + "," + good_tool), true},
        {index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0") + "," + version_json("1.0.0"))),
         true},
        // Array forms with exactly their values.
        {R"([1,4,{"ab-c":["1.0.0",null,{"1.0.0":[")" + kSha + R"(",false]},null]}])", true},
        {R"([1,4])", false},
        {R"([1,4,{"ab-c":["1.0.0",null,{"1.0.0":[")" + kSha + R"(",false]}]}])", false},
        {R"({"schema_version":1.0,"revision":4,"tools":{}})", false},
        {R"({"schema_version":256,"revision":4,"tools":{}})", false},
        {R"({"schema_version":1,"revision":-1,"tools":{}})", false},
        {R"({"schema_version":1,"revision":18446744073709551615,"tools":{}})", true},
        {R"({"schema_version":1,"revision":18446744073709551616,"tools":{}})", false},
        {index_json("\"ab-c\":" +
                    entry_json("1.0.0", R"("1.0.0":{"sha256":")" + kSha + R"(","blocked":"no"})")),
         false},
        {"\xEF\xBB\xBF" + index_json(good_tool), false},
    };
    for (const auto& c : cases) {
        auto r = parse_library_index(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "Index local endommagé.");
        }
    }
    // Last value wins inside versions.
    auto r = parse_library_index(
        index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0") + "," +
                                                         version_json("1.0.0", std::string(64, 'f')))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tools.at("ab-c").versions.at("1.0.0").sha256, std::string(64, 'f'));
}

class IndexFile : public LibraryTest {
protected:
    std::string load_error(const std::string& text) {
        write_text(index_path(config), text);
        auto r = load_library_index(config);
        return r ? "OK" : r.error();
    }
};

TEST_F(IndexFile, LoadChecks) {
    auto versions = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (i ? "," : "") + version_json("1.0." + std::to_string(i));
        return out;
    };
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0")))), "OK");
    EXPECT_EQ(load_error(R"({"schema_version":2,"revision":0,"tools":{}})"), "Index local incompatible.");
    EXPECT_EQ(load_error(index_json("\"Ab\":" + entry_json("1.0.0", version_json("1.0.0")))),
              "Index local incohérent.");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", versions(64)))), "OK");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", versions(65)))),
              "Index local incohérent.");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", ""))), "Index local incohérent.");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("2.0.0", version_json("1.0.0")))),
              "Index local incohérent.");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" +
                                    entry_json("1.0.0", version_json("1.0.0"), R"(,"previous":"0.9.0")"))),
              "Index local incohérent.");
    EXPECT_EQ(load_error(
                  index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0", std::string(64, 'A'))))),
              "OK");
    EXPECT_EQ(load_error(
                  index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0", std::string(63, 'a'))))),
              "Empreinte locale invalide.");
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", version_json("v1.0.0"), ""))),
              "Index local incohérent.");
    const std::string pending = R"(,"pending":{"previous":"1.0.0","candidate":"1.0.1","backup":")" +
                                std::string(32, '0') + R"(","had_data":false})";
    EXPECT_EQ(load_error(index_json("\"ab-c\":" + entry_json("1.0.0", versions(2), pending))),
              "Transaction locale incohérente.");
    EXPECT_EQ(load_error(std::string(kIndexMaxBytes + 1, ' ')), "Fichier local trop volumineux.");
}

TEST_F(IndexFile, SaveRevisionMarkerAndBlocking) {
    write_text(index_path(config), index_json("\"ab-c\":" + entry_json("1.0.0", version_json("1.0.0"))));
    auto lock = lock_library(config);
    ASSERT_TRUE(lock);
    auto idx = index();
    EXPECT_EQ(idx.revision, 4u);
    ASSERT_TRUE(save_library_index(config, idx));
    EXPECT_EQ(idx.revision, 5u);
    EXPECT_EQ(read_text(marker_path(config)), "1");
    // A previous read as missing is written back as null.
    EXPECT_NE(read_text(index_path(config)).find(R"("previous":null)"), std::string::npos);
    idx.revision = UINT64_MAX;
    const std::string before = read_text(index_path(config));
    EXPECT_EQ(save_library_index(config, idx).error(), "Index saturé.");
    EXPECT_EQ(read_text(index_path(config)), before);
    // mark_version_blocked takes the lock itself.
    EXPECT_EQ(mark_version_blocked(config, "ab-c", "1.0.0").error(),
              "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.");
    lock->release();
    ASSERT_TRUE(mark_version_blocked(config, "ab-c", "9.9.9"));
    EXPECT_EQ(read_text(index_path(config)), before);
    ASSERT_TRUE(mark_version_blocked(config, "ab-c", "1.0.0"));
    EXPECT_TRUE(index().tools.at("ab-c").versions.at("1.0.0").blocked);
    // Marker present, index gone: nothing is rebuilt.
    fs::remove(index_path(config));
    EXPECT_EQ(load_library_index(config).error(),
              "Index local manquant ; aucune version ne sera activée automatiquement.");
}

TEST(Versions, TwoOrders) {
    auto cmp = [](std::string_view a, std::string_view b, bool tie) { return *compare_versions(a, b, tie); };
    EXPECT_EQ(cmp("1.10.0", "1.2.0", true), std::strong_ordering::greater);
    EXPECT_EQ(cmp("1.0.0-alpha", "1.0.0", true), std::strong_ordering::less);
    EXPECT_EQ(cmp("1.0.0-alpha.1", "1.0.0-alpha.beta", true), std::strong_ordering::less);
    EXPECT_EQ(cmp("1.0.0-beta.11", "1.0.0-beta.2", true), std::strong_ordering::greater);
    EXPECT_EQ(cmp("1.0.0+b", "1.0.0+a", true), std::strong_ordering::greater);
    EXPECT_EQ(cmp("1.0.0+b", "1.0.0", true), std::strong_ordering::greater);
    EXPECT_EQ(cmp("1.0.0+b", "1.0.0+a", false), std::strong_ordering::equal);
    EXPECT_FALSE(*is_newer_version("1.0.0+b", "1.0.0+a"));
    EXPECT_TRUE(*is_newer_version("1.0.1", "1.0.0"));
    EXPECT_EQ(is_newer_version("1.0", "1.0.0").error(), "Version distante invalide.");
    EXPECT_EQ(is_newer_version("1.0.0", "v1.0.0").error(), "Version locale invalide.");
    for (auto [v, ok] : {std::pair{"1.0.0", true}, {"1.0.3", true}, {"1.0.4", false}, {"1.1.0", false}})
        EXPECT_EQ(*check_runtime_compatibility(v), ok) << v;
    EXPECT_EQ(check_runtime_compatibility("one").error(), "Version distante invalide.");
}

TEST(Versions, LengthAndBuildNumbersDoNotBendTheOrder) {
    // The 128-byte bound is a tool identity's; a comparison reads any valid version.
    const std::string long_pre = "1.0.0-" + std::string(200, 'a');
    const std::string long_build = "2.0.0+" + std::string(200, 'b');
    const std::string long_core = "1.0." + std::string(150, '9');
    struct Case {
        std::string a, b;
        bool tie;
        std::strong_ordering order;
    };
    for (const Case& c : {
             Case{long_pre, "1.0.0", false, std::strong_ordering::less},
             Case{long_build, "1.0.0", false, std::strong_ordering::greater},
             Case{long_core, "1.0.1", false, std::strong_ordering::greater},
             Case{long_core, long_core + "0", false, std::strong_ordering::less},
             // Build metadata may carry leading zeros: "01" is not above "1", nor "010" above "9".
             Case{"1.0.0+01", "1.0.0+1", true, std::strong_ordering::less},
             Case{"1.0.0+1", "1.0.0+01", true, std::strong_ordering::greater},
             Case{"1.0.0+010", "1.0.0+9", true, std::strong_ordering::greater},
             Case{"1.0.0+0", "1.0.0+00", true, std::strong_ordering::less},
             Case{"1.0.0+001.a", "1.0.0+1.a", true, std::strong_ordering::less},
             Case{"1.0.0+01", "1.0.0+01", true, std::strong_ordering::equal},
             Case{"1.0.0+01", "1.0.0+1", false, std::strong_ordering::equal},
         }) {
        auto order = compare_versions(c.a, c.b, c.tie);
        ASSERT_TRUE(order) << c.a << " " << c.b;
        EXPECT_EQ(*order, c.order) << c.a << " " << c.b;
    }
    EXPECT_FALSE(*is_newer_version(long_pre, "1.0.0"));
    EXPECT_TRUE(*is_newer_version(long_build, "1.0.0"));
    EXPECT_TRUE(*is_newer_version("1.0.1", long_pre));
    EXPECT_TRUE(*check_runtime_compatibility("1.0.3-" + std::string(200, 'r')));
    EXPECT_FALSE(*check_runtime_compatibility("1.0.4+" + std::string(200, 'r')));
    EXPECT_EQ(is_newer_version("1.0.0-" + std::string(200, '!'), "1.0.0").error(),
              "Version distante invalide.");
    // The tool identity keeps its bound.
    EXPECT_FALSE(platform::is_semantic_version(long_pre));
    EXPECT_TRUE(platform::is_semantic_version("1.0.0-" + std::string(122, 'a')));
}

TEST(Labels, PermissionLabels) {
    EXPECT_EQ(permission_label("network.fetch"), "Accéder aux adresses réseau autorisées");
    EXPECT_EQ(permission_label("storage.write"), "Mémoriser les préférences de cet outil");
    EXPECT_EQ(permission_label("File.pick"), "Permission supplémentaire");
    EXPECT_EQ(permission_label("file.pick "), "Permission supplémentaire");
}

TEST_F(IndexFile, LeasesAndDataPath) {
    for (std::string bad : {std::string("ab"), std::string(65, 'a'), std::string("Abc"), std::string("-ab"),
                            std::string("a--b"), std::string("ab-")}) {
        EXPECT_EQ(acquire_tool_lease(config, bad, true).error(), "Identifiant invalide.") << bad;
        EXPECT_EQ(tool_data_path(config, bad).error(), "Identifiant invalide.") << bad;
    }
    auto a = acquire_tool_lease(config, "ab-c", true);
    auto b = acquire_tool_lease(config, "ab-c", true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(acquire_tool_lease(config, "ab-c", false).error(),
              "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.");
    a->release();
    b->release();
    EXPECT_TRUE(acquire_tool_lease(config, "ab-c", false));
    auto path = tool_data_path(config, "ab-c");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, data_file("ab-c"));
    EXPECT_TRUE(fs::is_directory(path->parent_path()));
    EXPECT_FALSE(fs::exists(*path));
}

} // namespace
} // namespace nembra::library

namespace nembra::library {
namespace {

using namespace testing;

class MarkerAfterSave : public LibraryTest {};

// Once library.json is replaced the save has happened: a marker that cannot be written is not reported
// (callers would undo work the saved index already records) and is written by the next save.
TEST_F(MarkerAfterSave, AFailedMarkerIsWrittenByTheNextSave) {
    fs::create_directories(config.data_dir);
    fs::create_symlink(dir / "elsewhere", marker_path(config)); // refused by the write
    LibraryIndex idx;
    ASSERT_TRUE(save_library_index(config, idx));
    EXPECT_EQ(index().revision, 1u);
    EXPECT_TRUE(fs::is_symlink(marker_path(config)));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove(marker_path(config));
    ASSERT_TRUE(save_library_index(config, idx));
    EXPECT_EQ(read_text(marker_path(config)), "1");
}

} // namespace
} // namespace nembra::library

namespace nembra::library {
namespace {

using namespace testing;

class IndexLimits : public LibraryTest {
protected:
    static LibraryEntry entry(int versions) {
        LibraryEntry e;
        e.current = "1.0.0";
        for (int i = 0; i < versions; ++i)
            e.versions["1.0." + std::to_string(i)] = {std::string(64, 'a'), false};
        return e;
    }
    static std::string tool_id(int i) {
        std::string n = std::to_string(i);
        return "tool-" + std::string(6 - n.size(), '0') + n;
    }
};

// The written file may be 4 MiB exactly: it saves and loads. One byte more is refused and the file on
// disk stays as it was.
TEST_F(IndexLimits, SavedFileAtAndOverFourMebibytes) {
    LibraryIndex idx;
    auto size = [&] {
        LibraryIndex copy = idx;
        copy.revision = 1; // the save's increment
        return write_library_index(copy).size();
    };
    // Entries of equal size: the file grows by the same step per tool.
    idx.tools[tool_id(0)] = entry(64);
    const std::size_t one = size();
    idx.tools[tool_id(1)] = entry(64);
    const std::size_t step = size() - one;
    const int count = static_cast<int>((kIndexMaxBytes - one) / step) + 1;
    for (int i = 2; i < count; ++i)
        idx.tools[tool_id(i)] = entry(64);
    ASSERT_LE(size(), kIndexMaxBytes);
    ASSERT_GT(size() + step, kIndexMaxBytes);
    // Build metadata on the last tool's versions (not its current one) fills the gap byte for byte.
    auto& last = std::prev(idx.tools.end())->second;
    std::size_t gap = kIndexMaxBytes - size();
    std::map<std::string, VersionRecord> padded;
    for (auto& [version, record] : last.versions) {
        std::string name = version;
        if (gap > 0 && version != last.current) {
            std::size_t add = std::min<std::size_t>(gap, 100); // "+" and the metadata
            if (gap - add == 1) --add;
            if (add >= 2) {
                name += "+" + std::string(add - 1, 'b');
                gap -= add;
            }
        }
        padded[name] = record;
    }
    last.versions = std::move(padded);
    ASSERT_EQ(gap, 0u);
    ASSERT_EQ(size(), kIndexMaxBytes);

    auto lock = lock_library(config);
    ASSERT_TRUE(lock);
    LibraryIndex at_limit = idx;
    ASSERT_TRUE(save_library_index(config, at_limit));
    EXPECT_EQ(fs::file_size(index_path(config)), kIndexMaxBytes);
    auto loaded = load_library_index(config);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tools.size(), idx.tools.size());

    // One byte more: a longer metadata on one version.
    LibraryIndex over = *loaded;
    auto& versions = std::prev(over.tools.end())->second.versions;
    auto node = versions.extract(std::prev(versions.end()));
    node.key() += "c";
    versions.insert(std::move(node));
    const std::string before = read_text(index_path(config));
    EXPECT_EQ(save_library_index(config, over).error(), "Bibliothèque trop volumineuse.");
    EXPECT_EQ(read_text(index_path(config)), before);
    // Read back, a file over the limit is refused before it is parsed.
    write_text(index_path(config), before + " ");
    EXPECT_EQ(load_library_index(config).error(), "Fichier local trop volumineux.");
}

TEST_F(IndexLimits, TenThousandToolsLoadOneMoreIsIncompatible) {
    LibraryIndex idx;
    for (int i = 0; i < 10'000; ++i)
        idx.tools[tool_id(i)] = entry(1);
    write_text(index_path(config), write_library_index(idx));
    auto loaded = load_library_index(config);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tools.size(), 10'000u);
    idx.tools[tool_id(10'000)] = entry(1);
    write_text(index_path(config), write_library_index(idx));
    EXPECT_EQ(load_library_index(config).error(), "Index local incompatible.");
}

} // namespace
} // namespace nembra::library
