/*
 * Checks how JSON text becomes values and typed records, and which errors come back when it
 * cannot. The first tests send text through Parse and compare what Encode writes back, so both
 * directions are pinned together. The later ones go through DecodeSamples, which runs a Reader
 * over a list of Sample records and fills a DecodeError with kind, field path and offset. The last
 * two cover the nesting limit and the per-thread workspace; the workspace outlives a call, so the
 * order of the parses in that test matters.
 */
#include <gtest/gtest.h>

#include "service/json/decode.h"
#include "service/json/json.h"

namespace service::json {
namespace {

// The expected text is the encoder's form, not the input's: keys come out sorted and numbers are
// rewritten from their double value, so `{"b":..,"a":..}` returns with "a" first.
TEST(Parse, RoundTripsThroughTheEncoder) {
  struct Case {
    // Holds a std::string because the text goes to Parse as a string and some rows carry raw bytes
    // that are not valid UTF-8.
    std::string in;
    const char* encoded;
  };
  // 18446744073709551616 is 2^64; the shortest digits that read back to the same double are
  // 18446744073709552, and zeros fill the rest. Literals such as "\xff" "b" are split because b is
  // a hex digit and would otherwise extend the escape.
  const Case cases[] = {
      {R"({"b":1,"a":[1.5,"x",null,true,false,{}]})", R"({"a":[1.5,"x",null,true,false,{}],"b":1})"},
      {" [ ] ", "[]"},
      {"3", "3"},
      {"1e21", "1e+21"},
      {"-0", "-0"},
      {"\"<\"", R"("\u003c")"},
      {"null", "null"},
      {" null\n", "null"},  // scalars with white space around them, as Go writes them
      {"\t3 ", "3"},
      {" \"x\"\n", "\"x\""},
      {"true", "true"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},  // beyond 64 bits
      {"18446744073709551616", "18446744073709552000"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key: the last wins
      {R"("\u00e9\n\ud83d\ude00")", "\"\xc3\xa9\\n\xf0\x9f\x98\x80\""},
      {"\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\""},  // invalid UTF-8 in input becomes U+FFFD
      {"{\"\xfe\":1}", "{\"\xef\xbf\xbd\":1}"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // Must stop the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(Encode(*v), c.encoded) << "for " << c.in;
  }
}

TEST(Parse, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  // A valid pair and an escaped backslash before "u" stay as they are.
  auto v = Parse(R"(["\ud800","x\udc00y","\ud83d\ude00","\\ud800",{"\udbff":"\ud800\ud800"}])");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(Encode(*v), "[\"" + r + "\",\"x" + r + "y\",\"\xf0\x9f\x98\x80\",\"\\\\ud800\",{\"" + r +
                            "\":\"" + r + r + "\"}]");
}

// Copying a Value shares its map instead of cloning it: both copies hand out the same map pointer,
// so a copy stays cheap however large the object is.
TEST(Parse, NumbersAreDoublesAndMapsShared) {
  auto v = Parse(R"({"n":7,"m":{"x":1}})");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->find("n")->is_number());
  EXPECT_EQ(v->find("n")->as_number(), 7.0);
  Value copy = *v;
  EXPECT_EQ(copy.find("m")->shared_map().get(), v->find("m")->shared_map().get());
}

// Text left over after a complete value is an error, as are a trailing comma, a leading zero and
// empty input. 1e400 is well-formed JSON but exceeds the range of a double (about 1.8e308), so it
// reports a number that cannot be decoded, with its field, and not a syntax error.
TEST(Parse, MalformedTextFailsWithItsOffset) {
  struct Case {
    std::string in;
    const char* starts;
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"{", "invalid JSON"},
      {"[1,]", "invalid JSON"},
      {"{\"a\":tru}", "invalid JSON"},
      {"nul", "invalid JSON"},
      {"{} x", "invalid JSON"},
      {"{}{}", "invalid JSON"},
      {"[1] [2]", "invalid JSON"},
      {"1 2", "invalid JSON"},
      {"01", "invalid JSON"},
      {"{\"a\":1e400}", "cannot decode number 1e400 into field \"a\" of type float64"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.ok()) << "accepted " << c.in;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // offset and detail that follow are left open.
    EXPECT_EQ(v.error().text().rfind(c.starts, 0), 0u) << c.in << " gave " << v.error().text();
  }
}

// An exact match wins even when an earlier entry matches without regard to case: "ModelID" gives 1
// although entry 0 differs only in case. "MODELID" has no exact match, so it takes the first loose
// one, 0. Spaces and underscores count, and no match gives -1.
TEST(MatchKey, ExactKeyFirstThenFirstCaseInsensitiveMatch) {
  constexpr std::string_view keys[] = {"modelId", "ModelID", "uid"};
  struct Case {
    const char* key;
    int index;
  };
  const Case cases[] = {{"modelId", 0}, {"ModelID", 1}, {"MODELID", 0}, {"modelid", 0},
                        {"UID", 2},     {"uid ", -1},   {"", -1},        {"model_id", -1}};
  for (const auto& c : cases) EXPECT_EQ(MatchKey(c.key, keys), c.index) << c.key;
}

// A small record that exercises every reader.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  // Null means the key was never given or was last given as null; an empty object gives a map that
  // is present but empty.
  SharedMap Extra;
  std::vector<std::string> Tags;
};

// The position of a key here is the field number that ReadSample switches on, so both must change
// together. These spellings are also the ones error paths show, whatever case the input used.
constexpr std::string_view kSampleKeys[] = {"name", "count", "on", "extra", "tags"};

// Object matches each key against kSampleKeys and passes the index to the callback. The false of a
// failed reader is returned outward through each level, which ends the decode.
bool ReadSample(Reader& r, JsonValue v, Sample& s) {
  return r.Object(v, "Sample", kSampleKeys, [&](int field, JsonValue fv) {
    switch (field) {
      case 0: return r.String(fv, s.Name);
      case 1: return r.Int64(fv, s.Count);
      case 2: return r.Bool(fv, s.On);
      case 3: return r.Map(fv, s.Extra);
      // Index 4, "tags". An unknown key must not arrive here, or its value would be read as a list
      // of strings; the test with an object under "unknown" depends on that.
      default:
        return r.List(fv, "[]string", s.Tags,
                      [&](JsonValue item, std::string& out) { return r.String(item, out); });
    }
  });
}

// Decodes the root as a list of records. A caller that passes detail gets the structured form of
// the error; the returned Error carries the same information as text.
Result<std::vector<Sample>> DecodeSamples(std::string_view text, DecodeError* detail = nullptr) {
  return Decode<std::vector<Sample>>(
      text, "[]Sample",
      [](Reader& r, JsonValue v, std::vector<Sample>& out) {
        return r.List(v, "[]Sample", out,
                      [&](JsonValue item, Sample& s) { return ReadSample(r, item, s); });
      },
      detail);
}

// Each record in the input covers one rule: loose key case, nulls on fresh fields, repeated keys
// for one field, empty containers, and nulls that follow a value.
TEST(Decode, FillsRecordsByKeyWithNullAndUnknownKeysLeftAlone) {
  auto got = DecodeSamples(R"([
    {"NAME":"a","count":-9223372036854775808,"on":true,"extra":{"x":1},"tags":["t1","t2"],
     "unknown":{"deep":[1,{"z":null}]}},
    {"name":null,"count":null,"extra":null,"tags":null},
    {"Name":"first","name":"exact","extra":{"a":1},"Extra":{"b":2}},
    {"extra":{},"tags":[]},
    {"name":"kept","Name":null,"extra":{"a":1},"EXTRA":null,"tags":["x"],"Tags":null}
  ])");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Later lines index up to s[4], so a wrong size has to end the test.
  ASSERT_EQ(got->size(), 5u);
  const auto& s = *got;
  EXPECT_EQ(s[0].Name, "a");
  EXPECT_EQ(s[0].Count, INT64_MIN);
  EXPECT_TRUE(s[0].On);
  EXPECT_EQ(Encode(Value(s[0].Extra)), R"({"x":1})");
  EXPECT_EQ(s[0].Tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(s[1].Name, "");
  EXPECT_EQ(s[1].Extra, nullptr);  // never set stays absent
  EXPECT_EQ(s[2].Name, "exact");   // later key for the same field wins
  EXPECT_EQ(Encode(Value(s[2].Extra)), R"({"a":1,"b":2})");  // maps for one field merge
  ASSERT_NE(s[3].Extra, nullptr);  // empty, not absent
  EXPECT_TRUE(s[3].Extra->empty());
  // A later null keeps a text but empties a map or list.
  EXPECT_EQ(s[4].Name, "kept");
  EXPECT_EQ(s[4].Extra, nullptr);
  EXPECT_TRUE(s[4].Tags.empty());

  auto null_root = DecodeSamples("null");
  ASSERT_TRUE(null_root.ok());
  // A null root is accepted and leaves the list empty, just as a null field leaves its member
  // unset.
  EXPECT_TRUE(null_root->empty());
}

// One bad value fails the entire call; no partial list is returned.
TEST(Decode, WrongKindFailsTheWholeDocumentNamingFieldAndOffset) {
  struct Case {
    std::string in;
    const char* got;
    const char* expected;
    const char* field;
    std::size_t offset;
  };
  // The offset is where the offending value starts: in `[{"count":"5"}]` the value follows
  // `[{"count":`, ten characters, hence 10. An int64 takes neither a fraction nor an exponent, so
  // 1e3 fails although it equals 1000, and 9223372036854775808 is one above the largest int64.
  // When the kind is right but the number does not fit, its text is quoted; otherwise only
  // "number" is given.
  const Case cases[] = {
      {R"([{"count":"5"}])", "string", "int64", "[0].count", 10},
      {R"([{"count":2.5}])", "number 2.5", "int64", "[0].count", 10},
      {R"([{"count":1e3}])", "number 1e3", "int64", "[0].count", 10},
      {R"([{"count":9223372036854775808}])", "number 9223372036854775808", "int64", "[0].count", 10},
      {R"([{},{"tags":{}}])", "object", "[]string", "[1].tags", 12},
      {R"([{"tags":["a",3]}])", "number", "string", "[0].tags[1]", 14},
      {R"([{"Count":true}])", "bool", "int64", "[0].count", 10},
      {R"([{"on":"yes"}])", "string", "bool", "[0].on", 7},
      {R"([{"extra":[1]}])", "array", "map", "[0].extra", 10},
      {R"([{"extra":{"a":1e999}}])", "number 1e999", "float64", "[0].extra.a", 15},
      {R"([7])", "number", "Sample", "[0]", 1},
      {R"({"name":"x"})", "object", "[]Sample", "", 0},
      {R"("x")", "string", "[]Sample", "", 0},
      {R"(5)", "number", "[]Sample", "", 0},
  };
  for (const auto& c : cases) {
    DecodeError detail;
    auto got = DecodeSamples(c.in, &detail);
    ASSERT_FALSE(got.ok()) << "accepted " << c.in;
    EXPECT_EQ(detail.kind, DecodeError::Kind::Type) << c.in;
    EXPECT_EQ(detail.got, c.got) << c.in;
    EXPECT_EQ(detail.expected, c.expected) << c.in;
    EXPECT_EQ(detail.field, c.field) << c.in;
    EXPECT_EQ(detail.offset, c.offset) << c.in;
    // Both forms of the error must agree, so callers may log either.
    EXPECT_EQ(got.error().text(), detail.Text());
  }
  EXPECT_EQ(DecodeError({DecodeError::Kind::Type, "int64", "number 2.5", "settings.interval", 57, ""}).Text(),
            "cannot decode number 2.5 into field \"settings.interval\" of type int64 at offset 57");
}

// A syntax error is found wherever it lies: under a key that no field takes, after the closing
// bracket, or where the text simply ends.
TEST(Decode, MalformedTextAnywhereFailsAsSyntaxError) {
  for (std::string in : {R"([{"name":"a"},])", R"([{"unknown":tru}])", R"([{"name":"a"}] x)", "[", "[{},"}) {
    DecodeError detail;
    auto got = DecodeSamples(in, &detail);
    ASSERT_FALSE(got.ok()) << "accepted " << in;
    EXPECT_EQ(detail.kind, DecodeError::Kind::Syntax) << in;
    EXPECT_EQ(got.error().text().rfind("invalid JSON at offset ", 0), 0u) << got.error().text();
  }
}

// n levels of nesting around "1": "[[1]]" for 2, or {"a":{"a":1}} with objects.
std::string Nested(int n, bool objects = false) {
  std::string out;
  for (int i = 0; i < n; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  for (int i = 0; i < n; ++i) out += objects ? "}" : "]";
  return out;
}

// 300,000 levels would overflow the stack in a reader that recursed without a bound; the limit has
// to stop it first, including inside an unknown key's value that no record stores.
TEST(Decode, NestingDeeperThanTheLimitFailsWithoutExhaustingTheStack) {
  struct Case {
    std::string text;
    bool record;  // decoded as records (the map field "extra" holds the nesting)
    bool ok;
  };
  // With records, three levels are used before the nested lists begin: kMaxDepth - 3 more lands
  // exactly on the limit and passes, and kMaxDepth - 2 is one too many.
  const Case cases[] = {
      {Nested(kMaxDepth), false, true},
      {Nested(kMaxDepth, true), false, true},
      {Nested(kMaxDepth + 1), false, false},
      {Nested(kMaxDepth + 1, true), false, false},
      {Nested(300'000), false, false},
      // The list, the record and its map are three levels of the limit.
      {R"([{"extra":{"a":)" + Nested(kMaxDepth - 3) + "}}]", true, true},
      {R"([{"extra":{"a":)" + Nested(kMaxDepth - 2) + "}}]", true, false},
      {R"([{"unknown":)" + Nested(300'000, true) + "}]", true, false},
  };
  for (const auto& c : cases) {
    // error() is read on success as well and must then convert to false.
    Error err = c.record ? DecodeSamples(c.text).error() : Parse(c.text).error();
    if (c.ok) {
      EXPECT_FALSE(err) << c.text.size() << ": " << err.text();
    } else {
      EXPECT_NE(err.text().find("exceeded max depth"), std::string::npos)
          << c.text.size() << ": " << err.text();
    }
  }
  // The offset is that of the first opening past the limit.
  EXPECT_EQ(Parse(Nested(kMaxDepth + 1)).error().text(),
            "invalid JSON at offset 10000: exceeded max depth");
}

// Steps build on each other: a small parse leaves memory behind, a large one releases it, and a
// further small one starts again below the keep size.
TEST(Decode, ThreadWorkspaceIsKeptForSmallDocumentsAndGivenBackAfterAnOutsizedOne) {
  ASSERT_TRUE(Parse(R"({"a":[1,2,3]})").ok());
  EXPECT_GT(ThreadWorkspaceBytes(), 0u);  // kept for the next document
  std::string big = "[";
  while (big.size() < 2 * kKeepWorkspaceBytes) big += "12345678,";
  // The loop leaves a trailing comma, so a last element is needed to make the list valid.
  big += "0]";
  ASSERT_TRUE(Parse(big).ok());
  EXPECT_EQ(ThreadWorkspaceBytes(), 0u);
  ASSERT_TRUE(Parse("[1]").ok());
  EXPECT_LT(ThreadWorkspaceBytes(), kKeepWorkspaceBytes);

  {
    // While a KeepWorkspace lives, even an outsized workspace stays with the thread.
    KeepWorkspace keep;  // two passes over one large text share the workspace
    ASSERT_TRUE(Parse(big).ok());
    const size_t kept = ThreadWorkspaceBytes();
    EXPECT_GT(kept, 2 * kKeepWorkspaceBytes);
    {
      // Ending an inner keep must not release the memory, because the outer one still holds it;
      // the unchanged size below also shows that the second pass allocated no more.
      KeepWorkspace nested;
    }
    ASSERT_TRUE(Parse(big).ok());
    EXPECT_EQ(ThreadWorkspaceBytes(), kept);
  }
  EXPECT_EQ(ThreadWorkspaceBytes(), 0u) << "given back when the outermost keep ends";
}

}  // namespace
}  // namespace service::json
