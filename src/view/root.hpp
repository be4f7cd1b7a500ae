// The root of a component tree: draws it, reconciles each redraw with the previous one, turns the
// difference into patch messages for the page, and checks and dispatches the page's events.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "common/json.hpp"
#include "view/component.hpp"
#include "view/element.hpp"
#include "view/file_choices.hpp"
#include "view/main_loop.hpp"
#include "view/thread_pool.hpp"

namespace nembra::view {

// Why an event message from the page was refused.
enum class EventRefusal {
    Malformed,      // not a JSON object of the expected members and types
    UnknownBinding, // no listener with that binding in the current tree
    WrongType,      // the binding listens to another event type
    ValueNotPlain,  // value is not a string, number, boolean or null
};

// Receives each batch of patch operations, in order, as the text of a JSON array (object members in
// sorted order; text that is not UTF-8 carries replacement characters). Every operation is an object with
// "op" and "id" (a DOM node id, never reused while the root lives):
//   {"op":"element","id","tag"[,"svg":true]}  create a detached element (SVG namespace when "svg")
//   {"op":"text","id","text"}                  create a detached text node
//   {"op":"set_text","id","text"}              change a text node
//   {"op":"attr","id","name","value"} / {"op":"remove_attr","id","name"}
//   {"op":"prop","id","name","value"}          value, checked, selected, indeterminate, disabled, open;
//                                              value and checked carry "seq", the count of the user's
//                                              edits the value reflects (the page ignores a lower one)
//   {"op":"listen","id","event","binding"[,"prevent":[key names]]} / {"op":"unlisten","id","event"}
//   {"op":"insert","id","parent","before":id|null}  place or move a node (before null: at the end)
//   {"op":"before","id","ref"}                 place or move a node right before node "ref" (the nodes of
//                                              a fragment, which has no element to name as the parent)
//   {"op":"remove","id"}                       detach a node; its subtree's ids are forgotten
//   {"op":"replace","id","with"}               put node "with" where node "id" was; "id" is forgotten
//   {"op":"root","id"}                         make the node the page's content
//   {"op":"focus","id"}
//   {"op":"reveal","id"}                       scroll the node into view, as little as needed
// A new subtree is created and filled while detached, then placed with one insert (one per node for a
// fragment, whose nodes end with an empty text node; at the top, its last node is the "root" and the
// others go before it).
using PatchSink = std::function<void(const std::string& ops)>;

class Root {
public:
    Root(MainLoop& loop, ThreadPool& pool, PatchSink sink);
    // Unmounts the tree (hooks run, tasks and timers are dropped).
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // Draws `node` as the whole document, replacing what was there, and sends the batch at once.
    void mount(Node node);
    void unmount();

    // Sends the whole drawn tree again as one batch, keeping ids and bindings: for a page that was
    // reloaded (its web process restarted). A redraw already scheduled still follows.
    void resend();

    // Redraws the components whose state changed and sends one batch. State writes post it on the loop.
    void flush();

    // An event message from the page: {"binding": n, "type": "...", "value": plain, "key": "...",
    // "shift": bool, "seq": n} ("key", "shift" and "seq" optional; "seq" counts the user's edits of the
    // element). The handler runs at once, on the calling (loop) thread, in the order the page sent them.
    std::expected<void, EventRefusal> dispatch(std::string_view message);
    std::expected<void, EventRefusal> dispatch(const common::Json& message);

    // Where the host records the files the user chose through the page's file inputs; their events
    // carry the matching paths.
    ChosenFiles& chosen_files();

    // Queues a focus request for the next batch; a handle no longer in the tree is ignored.
    void focus(ElementHandle element);
    // Queues a request to scroll the element into view for the next batch (focus left where it is).
    void reveal(ElementHandle element);

    MainLoop& loop();
    ThreadPool& pool();
    // Number of live event bindings (for tests and leak checks).
    std::size_t binding_count() const;

    // Used by state cells and components.
    void mark_dirty(detail::Life& life);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::view
