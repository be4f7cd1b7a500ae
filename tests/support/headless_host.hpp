// A host without a window, for tests: renders a component tree, keeps the document the page would
// build from the patch messages, finds elements in it, and fires events at them the way the page does.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "view/component.hpp"
#include "view/main_loop.hpp"
#include "view/root.hpp"
#include "view/thread_pool.hpp"

namespace nembra::view {

// One node of the document as built from the patches.
struct DomNode {
    std::uint64_t id = 0;
    std::string tag; // empty for a text node
    bool svg = false;
    std::string text; // text nodes only
    std::map<std::string, std::string> attributes;
    std::map<std::string, common::Json> properties;
    std::map<std::string, std::uint64_t> listeners; // event type -> binding
    std::uint64_t seq = 0; // the user's edits (input and change events fired), as the page counts them
    DomNode* parent = nullptr;
    std::vector<DomNode*> children;

    bool is_text() const { return tag.empty(); }
    const std::string* attribute(std::string_view name) const;
    bool has_class(std::string_view name) const;
    // Explicit role attribute, else the implicit role of a few elements (button, link, heading, ...).
    std::string role() const;
    // The concatenated text of every text node below.
    std::string text_content() const;
    // Markup for failure messages and snapshots (text escaped).
    std::string outer_html() const;
};

class HeadlessHost {
public:
    explicit HeadlessHost(std::size_t pool_threads = 2);
    ~HeadlessHost();

    void mount(Node node);
    template <class C> void render(typename C::Props props = {}) { mount(component<C>(std::move(props))); }
    void unmount();

    const DomNode* document() const; // the mounted root element (a fragment's first node), or null

    std::vector<const DomNode*> find_all_by_role(std::string_view role) const;
    std::vector<const DomNode*> find_all_by_class(std::string_view cls) const;
    std::vector<const DomNode*> find_all_by_tag(std::string_view tag) const;
    // Innermost elements whose text content equals `text`.
    std::vector<const DomNode*> find_all_by_text(std::string_view text) const;
    // The first match, or null.
    const DomNode* by_role(std::string_view role) const;
    const DomNode* by_class(std::string_view cls) const;
    const DomNode* by_tag(std::string_view tag) const;
    const DomNode* by_text(std::string_view text) const;

    // Sends the event the page would send for `type` on `target` (refused when it has no listener for
    // it), then runs the loop until nothing is ready. For "input" and "change" a string `value` is also
    // written into the node's value property first, as typing would, and counted as an edit. Like the
    // page, the document ignores a value or checked write older than the node's latest edit.
    std::expected<void, EventRefusal> fire(const DomNode& target, std::string_view type,
                                           common::Json value = nullptr, std::string key = {},
                                           bool shift = false);
    std::expected<void, EventRefusal> click(const DomNode& target) { return fire(target, "click"); }
    // The user picks `files` in the host's chooser for a file input (none: an emptied choice): the
    // host records the paths, the page reports "change" with the first name behind a fake folder.
    std::expected<void, EventRefusal> choose_files(const DomNode& target,
                                                   std::vector<std::filesystem::path> files);
    // A raw message as the page would post it.
    std::expected<void, EventRefusal> send(std::string_view message);

    // While held, patch batches wait as if still on their way to the page (events fired meanwhile are
    // the user's, racing them): deliver_patch() applies the oldest (false when none waits),
    // release_patches() all of them, and lets later batches through at once.
    void hold_patches() { holding_ = true; }
    bool deliver_patch();
    void release_patches();

    // Forgets the document, as a restarted page would, and has the root describe it again.
    void reload();

    // Runs posted work until the pool is idle and the loop has nothing ready.
    void settle();

    ManualLoop& loop() { return loop_; }
    ThreadPool& pool() { return *pool_; }
    Root& root() { return *root_; }
    // Every batch of patches sent so far, oldest first, as sent and as read.
    const std::vector<std::string>& batch_texts() const { return batches_; }
    const std::vector<common::Json>& batches() const;
    // Ids of DOM nodes created by the patches so far (a node kept across redraws keeps its id).
    std::size_t nodes_created() const { return created_; }
    // The last focus request that reached the document (0: none).
    std::uint64_t focused() const { return focused_; }
    // The last request to scroll a node into view (0: none).
    std::uint64_t revealed() const { return revealed_; }

private:
    void apply(const std::string& ops);
    void forget(DomNode* node);
    DomNode* node(std::uint64_t id) const;
    // Visits every node of the document, top nodes in order.
    void walk_page(const std::function<void(const DomNode&)>& visit) const;

    ManualLoop loop_;
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<Root> root_;
    std::map<std::uint64_t, std::unique_ptr<DomNode>> nodes_;
    DomNode page_; // the page's container: its children are the document's top nodes
    std::vector<std::string> batches_;
    mutable std::vector<common::Json> read_batches_;
    bool holding_ = false;
    std::deque<std::string> held_;
    std::size_t created_ = 0;
    std::uint64_t focused_ = 0;
    std::uint64_t revealed_ = 0;
};

} // namespace nembra::view
