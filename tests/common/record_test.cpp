/*
 * Exercises the record layer with two sample types: read_key and read_note turn parsed JSON into
 * structs through Fields, and write_key turns a Key back into text through RecordWriter. Field
 * tables set which names are known, which may be missing and, for the array form, their positions.
 * The tests check accepted forms, exact error messages, number ranges and both layouts, then send
 * a written key back through the reader.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "common/record.hpp"

using namespace nembra::common;

namespace {

struct Note {
    std::string text;
};
struct Key {
    std::string id;
    std::uint64_t expires = 0;
    bool revoked = false;
    std::vector<std::string> tags;
    std::optional<Note> note;
    Json extra;
};

constexpr std::array<FieldSpec, 1> kNoteFields{{{"text"}}};
// The order here is the array order: ["k",7,false,[]] fills the first four. The optional fields
// come last, so an array can leave them off.
constexpr std::array<FieldSpec, 6> kKeyFields{
    {{"id"}, {"expires"}, {"revoked"}, {"tags"}, {"note", false}, {"extra", false}}};

// Gives no array option, so a note is read from an object alone. read_key passes this function on
// for the nested note.
std::expected<Note, JsonError> read_note(const Json& value) {
    auto f = TRY(Fields::read(value, kNoteFields, {.record = "Note"}));
    return Note{TRY(f.string("text"))};
}

// The object form of a note, as expected inside "note" when write_key hands its optional note to
// the writer.
void write_record(RecordWriter& w, const Note& n) {
    w.begin_object().field("text", n.text).end_object();
}

std::expected<Key, JsonError> read_key(const Json& value) {
    // With min_array at 4 and six declared fields, arrays of 3 and 7 elements are refused, while 5
    // is accepted without "extra".
    auto f = TRY(Fields::read(value, kKeyFields, {.record = "Key", .allow_array = true, .min_array = 4}));
    Key k;
    k.id = TRY(f.string("id"));
    k.expires = TRY(f.u64("expires"));
    k.revoked = TRY(f.boolean("revoked"));
    k.tags = TRY(f.strings("tags"));
    // A missing field and an explicit null both leave the note empty; an error inside the note
    // comes back with the note's own message.
    k.note = TRY(f.optional("note", read_note));
    // The limit of 4 applies to this value alone: [[[[[]]]]] has five levels and is refused. When
    // the field is absent, extra stays a null Json.
    if (!f.absent("extra")) k.extra = TRY(f.json("extra", 4));
    return k;
}

// Fields come out in the order of these calls, which matches kKeyFields. The value of extra is not
// written, so a round trip does not keep it.
std::string write_key(const Key& k, RecordWriter::Layout layout = RecordWriter::Layout::Compact) {
    RecordWriter w(layout);
    w.begin_object()
        .field("id", k.id)
        .field("expires", k.expires)
        .field("revoked", k.revoked)
        .field("tags", k.tags);
    // An empty note is written as null rather than left out, and the reader takes that null as no
    // note.
    w.field("note", k.note).end_object();
    return w.take();
}

} // namespace

TEST(RecordReader, MapsFieldsByNameInEitherForm) {
    // The members are deliberately out of declared order here, since the object form goes by name.
    auto obj =
        read_key(*parse_strict(R"({"tags":["a"],"revoked":true,"id":"k","expires":7,"note":{"text":"n"}})"));
    ASSERT_TRUE(obj) << obj.error().message;
    EXPECT_EQ(obj->id, "k");
    EXPECT_EQ(obj->expires, 7u);
    EXPECT_TRUE(obj->revoked);
    EXPECT_EQ(obj->tags, std::vector<std::string>{"a"});
    ASSERT_TRUE(obj->note);
    EXPECT_EQ(obj->note->text, "n");

    // The fifth position is "note", given as null, and the sixth is simply not there.
    auto arr = read_key(*parse_strict(R"(["k",7,false,[],null])"));
    ASSERT_TRUE(arr) << arr.error().message;
    EXPECT_FALSE(arr->note);
}

TEST(RecordReader, RefusesWhatRecordsRefuse) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Unknown fields, missing fields and wrong lengths are reported under the record's name,
    // whereas a bad value is reported under its field's name. For "expires", 7.0 is a wrong type
    // but -1 is out of range.
    const Case cases[] = {
        {R"({"id":"k","expires":7,"revoked":true,"tags":[],"z":1})", "Key: unknown field `z`"},
        {R"({"id":"k","expires":7,"revoked":true})", "Key: missing field `tags`"},
        {R"(["k",7,false])", "Key: invalid length 3"},
        {R"(["k",7,false,[],null,{},1])", "Key: invalid length 7"},
        {R"("k")", "Key: invalid type: expected a record"},
        {R"({"id":1,"expires":7,"revoked":true,"tags":[]})", "invalid type for `id`: expected a string"},
        {R"({"id":"k","expires":7.0,"revoked":true,"tags":[]})",
         "invalid type for `expires`: expected an unsigned integer"},
        {R"({"id":"k","expires":-1,"revoked":true,"tags":[]})", "`expires` out of range"},
        {R"({"id":"k","expires":7,"revoked":1,"tags":[]})", "invalid type for `revoked`: expected a boolean"},
        {R"({"id":"k","expires":7,"revoked":true,"tags":[1]})", "invalid type for `tags`: expected a string"},
        {R"({"id":"k","expires":7,"revoked":true,"tags":{}})", "invalid type for `tags`: expected an array"},
        {R"({"id":"k","expires":7,"revoked":true,"tags":[],"note":{"text":"n","x":0}})",
         "Note: unknown field `x`"},
        {R"({"id":"k","expires":7,"revoked":true,"tags":[],"extra":[[[[[]]]]]})", "`extra` nested too deep"},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        // The text must parse first, so that the refusal below comes from the record reader and
        // not from the JSON parser.
        ASSERT_TRUE(value) << c.text;
        auto key = read_key(*value);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error().message, c.message) << c.text;
    }
    // The array form only where the record allows it.
    EXPECT_FALSE(read_note(*parse_strict(R"(["n"])")));
}

TEST(RecordReader, NumbersByRangeAndConsumingMovesOut) {
    constexpr std::array<FieldSpec, 2> spec{{{"n"}, {"s"}}};
    // Not const, because consume may move strings out of it.
    Json value = *parse_strict(R"({"n":255,"s":"text"})");
    auto f = Fields::consume(value, spec);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->u8("n").value(), 255);
    // The second argument is the largest value allowed, so 255 fails against 254. Reading "n" as a
    // number before has not used it up.
    EXPECT_FALSE(f->u64("n", 254));
    EXPECT_EQ(f->string("s").value(), "text");
    EXPECT_EQ(value["s"], ""); // moved out of the owned value
    // 256 is one more than a u8 can hold.
    Json big = *parse_strict(R"({"n":256,"s":""})");
    EXPECT_EQ(Fields::read(big, spec)->u8("n").error().message, "`n` out of range");
}

TEST(RecordWriter, DeclaredOrderCompactOrIndented) {
    Key k{"k", 7, true, {"a", "b"}, Note{"n"}, {}};
    EXPECT_EQ(write_key(k), R"({"id":"k","expires":7,"revoked":true,"tags":["a","b"],"note":{"text":"n"}})");
    // Empty tags and an empty note show that the indented layout keeps [] and null on the field's
    // own line.
    k.tags.clear();
    k.note.reset();
    EXPECT_EQ(
        write_key(k, RecordWriter::Layout::Indented),
        "{\n  \"id\": \"k\",\n  \"expires\": 7,\n  \"revoked\": true,\n  \"tags\": [],\n  \"note\": null\n}");
    // Values kept whole are written compact with sorted keys; a failing one is reported by finish().
    RecordWriter w;
    w.begin_object().field("v", 1).field("payload", Json{{"z", 1}, {"a", 2}}).end_object();
    EXPECT_EQ(w.finish().value(), R"({"v":1,"payload":{"a":2,"z":1}})");
    RecordWriter bad;
    // The bad string does not interrupt the chain of calls; the error is kept until finish().
    bad.begin_array().json(Json(std::string("\xff"))).end_array();
    EXPECT_FALSE(bad.finish());
    // Round trip through the reader.
    k.note = Note{"x"};
    auto back = read_key(*parse_strict(write_key(k)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->note->text, "x");
}
