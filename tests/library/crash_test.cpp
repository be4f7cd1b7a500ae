// Kills a child process at every write point of each library operation, restarts (start-up recovery in
// this process), and checks that the library is still whole: library.json parses, every version it names
// exists and verifies, no tool's data is lost, and nothing the index does not name is left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "library/fixture.hpp"
#include "library/installed.hpp"
#include "library/listing.hpp"
#include "library/recovery.hpp"
#include "library/uninstall.hpp"
#include "library/updates.hpp"

namespace nembra::library {
namespace {

using namespace testing;

long g_points = 0;
long g_kill_at = 0;
std::string g_names;

void count_or_kill(std::string_view point) {
    if (++g_points == g_kill_at) ::raise(SIGKILL);
    g_names += (g_names.empty() ? "" : " ") + std::string(point);
}

struct Scenario {
    std::string name;
    // Brings the template data folder to the state before the operation.
    std::function<void()> prepare;
    std::function<void()> operation;
    // After the restart: the data rules of this operation. Gives a failure description or "".
    std::function<std::string(const LibraryIndex&)> data_intact;
};

class KillAtEveryWritePoint : public LibraryTest {
protected:
    // Runs the operation in a child process stopped at point `kill_at` (0: never). Gives the number of
    // points the child passed when it ran to its end, or -1 when it was killed.
    long run_child(long kill_at) {
        int fds[2];
        if (pipe(fds) != 0) return -2;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            g_points = 0;
            g_kill_at = kill_at;
            platform::set_write_point_hook(&count_or_kill);
            current->operation();
            platform::set_write_point_hook(nullptr);
            long n = g_points;
            (void)!write(fds[1], &n, sizeof n);
            (void)!write(fds[1], g_names.data(), g_names.size());
            _exit(0);
        }
        close(fds[1]);
        long n = -1;
        const bool got = read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);
        names.clear();
        char buffer[4096];
        for (ssize_t r; (r = read(fds[0], buffer, sizeof buffer)) > 0;)
            names.append(buffer, static_cast<std::size_t>(r));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
        return got ? n : -3;
    }

    void restore_template() {
        fs::remove_all(config.data_dir);
        fs::copy(template_dir, config.data_dir, fs::copy_options::recursive);
    }

    std::string check_library() {
        auto idx = load_library_index(config);
        if (!idx) return "index: " + idx.error();
        for (const auto& [id, entry] : idx->tools)
            for (const auto& [version, record] : entry.versions) {
                auto v = verify_version_files(config, id, version);
                if (!v) return id + " " + version + ": " + v.error();
                if (v->sha256 != record.sha256) return id + " " + version + ": digest";
            }
        if (auto left = leftovers(*idx); !left.empty()) return left;
        return current->data_intact(*idx);
    }

    // What the restart must have cleared: download, removal and update leftovers that the index does not
    // name.
    std::string leftovers(const LibraryIndex& idx) {
        if (entries(config.data_dir / "staging") != 0) return "staging left";
        if (entries(config.data_dir / "trash") != 0) return "trash left";
        if (fs::exists(config.data_dir / "installed"))
            for (const auto& tool : fs::directory_iterator(config.data_dir / "installed")) {
                auto entry = idx.tools.find(tool.path().filename());
                if (entry == idx.tools.end())
                    return "unrecorded tool folder " + tool.path().filename().string();
                for (const auto& version : fs::directory_iterator(tool.path()))
                    if (!entry->second.versions.contains(version.path().filename()))
                        return "unrecorded version folder " + version.path().filename().string();
            }
        std::size_t pending = 0;
        for (const auto& [id, entry] : idx.tools)
            pending += entry.pending ? 1 : 0;
        if (entries(config.data_dir / "rollback") > pending) return "rollback file left";
        return "";
    }

    // Runs one scenario at every point; gives the number of points.
    long run(Scenario& scenario) {
        current = &scenario;
        fs::remove_all(config.data_dir);
        scenario.prepare();
        template_dir = dir / "template";
        fs::remove_all(template_dir);
        fs::copy(config.data_dir, template_dir, fs::copy_options::recursive);
        restore_template();
        const long points = run_child(0);
        EXPECT_GT(points, 0) << scenario.name;
        std::printf("[ points   ] %s: %s\n", scenario.name.c_str(), names.c_str());
        std::string why = check_library();
        EXPECT_EQ(why, "") << scenario.name << " without a crash";
        for (long n = 1; n <= points; ++n) {
            restore_template();
            EXPECT_EQ(run_child(n), -1) << scenario.name << " point " << n;
            (void)recover_library(config);
            (void)list_library(config);
            why = check_library();
            EXPECT_EQ(why, "") << scenario.name << ": killed at point " << n;
            if (!why.empty()) ++corruptions;
        }
        return points;
    }

    std::string data_is(const std::string& id, const std::string& expected) {
        auto got = read_text(data_file(id));
        return got == expected ? "" : id + " data is '" + got + "'";
    }
    bool rollback_holds(const std::string& id, const LibraryIndex& idx, const std::string& expected) {
        auto e = idx.tools.find(id);
        if (e == idx.tools.end() || !e->second.pending) return false;
        auto path = rollback_file_path(config, id, e->second.pending->backup);
        return path && fs::exists(*path) && read_text(*path) == expected;
    }
    void prepare_two_tools() {
        ASSERT_TRUE(install(make_tool("text-tools", "1.0.0")));
        ASSERT_TRUE(install(make_tool("lab-tool", "1.0.0")));
        write_text(data_file("text-tools"), "DATA-1");
        write_text(data_file("lab-tool"), "LAB");
    }
    void prepare_pending() {
        prepare_two_tools();
        auto v2 = make_tool("text-tools", "1.1.0");
        catalogue.publish(v2);
        auto offers = check_tool_update(config, catalogue);
        ASSERT_TRUE(offers && offers->size() == 1);
        ASSERT_TRUE(
            apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress,
                              [](const InstalledVersion&) -> std::expected<void, Text> { return {}; }));
    }

    Scenario* current = nullptr;
    std::string names; // the write points of the last uninterrupted run, in order
    fs::path template_dir;
    long corruptions = 0;
};

TEST_F(KillAtEveryWritePoint, InstallUpdateConfirmRollBackUninstall) {
    std::vector<Scenario> scenarios;
    scenarios.push_back({"install",
                         [this] {
                             prepare_two_tools();
                             catalogue.publish(make_tool("new-tool", "2.0.0"));
                         },
                         [this] {
                             auto d = catalogue.details.at("new-tool");
                             if (!install_tool_version(config, catalogue, d, {}, cancel, progress, true))
                                 _exit(2);
                         },
                         [this](const LibraryIndex&) {
                             return data_is("text-tools", "DATA-1") + data_is("lab-tool", "LAB");
                         }});
    scenarios.push_back({"update",
                         [this] {
                             prepare_two_tools();
                             catalogue.publish(make_tool("text-tools", "1.1.0"));
                         },
                         [this] {
                             auto offers = check_tool_update(config, catalogue);
                             if (!offers || offers->size() != 1) _exit(2);
                             if (!apply_tool_update(config, catalogue, offers->at(0), {}, cancel, progress))
                                 _exit(3);
                         },
                         [this](const LibraryIndex& idx) {
                             if (idx.tools.at("text-tools").pending &&
                                 !rollback_holds("text-tools", idx, "DATA-1"))
                                 return std::string("rollback file lost");
                             return data_is("text-tools", "DATA-1") + data_is("lab-tool", "LAB");
                         }});
    scenarios.push_back({"confirm", [this] { prepare_pending(); },
                         [this] {
                             if (!confirm_tool_update(config, "text-tools", "1.1.0")) _exit(2);
                         },
                         [this](const LibraryIndex& idx) {
                             if (idx.tools.at("text-tools").pending &&
                                 !rollback_holds("text-tools", idx, "DATA-1"))
                                 return std::string("rollback file lost");
                             return data_is("text-tools", "DATA-1");
                         }});
    scenarios.push_back({"roll-back",
                         [this] {
                             prepare_pending();
                             write_text(data_file("text-tools"), "DATA-2");
                         },
                         [this] {
                             if (!rollback_tool_version(config, "text-tools")) _exit(2);
                         },
                         [this](const LibraryIndex& idx) {
                             // Until the index is saved the new version's data may stand; the backup must.
                             if (rollback_holds("text-tools", idx, "DATA-1")) return std::string();
                             if (idx.tools.at("text-tools").current != "1.0.0")
                                 return std::string("not rolled back");
                             return data_is("text-tools", "DATA-1");
                         }});
    for (bool remove_data : {true, false})
        scenarios.push_back({remove_data ? "uninstall with data" : "uninstall keeping data",
                             [this] { prepare_two_tools(); },
                             [this, remove_data] {
                                 if (!uninstall_tool(config, "text-tools", remove_data)) _exit(2);
                             },
                             [this, remove_data](const LibraryIndex& idx) {
                                 std::string out = data_is("lab-tool", "LAB");
                                 if (idx.tools.contains("text-tools") || !remove_data)
                                     out += data_is("text-tools", "DATA-1");
                                 else if (fs::exists(data_file("text-tools")))
                                     out += "data left after removal";
                                 return out;
                             }});
    long total = 0;
    for (auto& s : scenarios) {
        const long points = run(s);
        std::printf("[ points   ] %s: %ld\n", s.name.c_str(), points);
        total += points;
    }
    std::printf("[ points   ] total: %ld, corruptions: %ld\n", total, corruptions);
    EXPECT_EQ(corruptions, 0);
}

} // namespace
} // namespace nembra::library
