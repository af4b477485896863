// Rendered outputs of the function library through the template engine,
// checked against outputs recorded from the reference renderer over the same
// data message (uid u1, time 1700000000123 ms, fields temp=21.5, s="a&b",
// n=1e6) in the UTC zone. Error texts are not compared, only that a render
// fails. Generated tables; a case that departs from the reference says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service/gateway/template/funcs/sprig.h"
#include "service/gateway/template/template.h"

namespace service::tmpl::funcs {
namespace {

struct RenderCase {
  const char* tmpl;
  const char* want;  // expected output when the render succeeds
  bool fails;
};

TValue Message() {
  service::model::DataMessage m;
  m.ModelID = "m1";
  m.NodeID = "n1";
  m.Uid = "u1";
  m.Time = 1700000000123;
  m.Fields = std::make_shared<const service::ValueMap>(
      service::ValueMap{{"temp", 21.5}, {"s", "a&b"}, {"n", 1000000.0}});
  return TValue::FromMessage(m);
}

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TMPL_FUNCS_TEST_VAR", "tv", 1);
  }

  static void Check(std::span<const RenderCase> cases) {
    const TValue dot = Message();
    for (const auto& c : cases) {
      auto out = RenderHtml("gw", c.tmpl, SprigFuncs(), dot);
      if (c.fails) {
        EXPECT_FALSE(out.ok()) << c.tmpl << " rendered " << (out.ok() ? *out : "");
      } else {
        ASSERT_TRUE(out.ok()) << c.tmpl << ": " << out.error().text();
        EXPECT_EQ(*out, c.want) << c.tmpl;
      }
    }
  }
};

constexpr RenderCase kStrings[] = {
    {R"~({{hello}})~", R"~(Hello!)~", false},
    {R"~({{abbrev 5 "hello world"}})~", R"~(he...)~", false},
    {R"~({{abbrev 3 "hello world"}})~", R"~(hello world)~", false},
    {R"~({{abbrevboth 5 10 "1234 5678 9123"}})~", R"~(...5678...)~", false},
    {R"~({{abbrevboth 20 8 "hello world and"}})~", R"~(...d and)~", false},
    {R"~({{abbrevboth 1 6 "hello world"}})~", R"~(hello world)~", false},
    {R"~({{trunc 2 "hello"}})~", R"~(he)~", false},
    {R"~({{trunc 10 "abc"}})~", R"~(abc)~", false},
    {R"~({{trim "  a b \t"}})~", R"~(a b)~", false},
    {R"~({{upper "héllo"}})~", R"~(HÉLLO)~", false},
    {R"~({{lower "ÀÉ Ab"}})~", R"~(àé ab)~", false},
    {R"~({{title "hello wORLD foo_bar foo-bar"}})~", R"~(Hello WORLD Foo_bar Foo-Bar)~", false},
    {R"~({{untitle "Hello WORLD Foo-Bar"}})~", R"~(hello wORLD foo-Bar)~", false},
    {R"~({{substr 1 3 "hello"}})~", R"~(el)~", false},
    {R"~({{substr -1 3 "hello"}})~", R"~(hel)~", false},
    {R"~({{substr 1 10 "hello"}})~", R"~(ello)~", false},
    {R"~({{substr 3 1 "hello"}})~", R"~()~", true},
    {R"~({{substr 6 7 "hello"}})~", R"~()~", true},
    {R"~({{repeat 3 "ab"}})~", R"~(ababab)~", false},
    {R"~({{repeat -1 "a"}})~", R"~()~", true},
    {R"~({{trimall "$" "$5.00$"}})~", R"~(5.00)~", false},
    {R"~({{trimAll "ab" "abxba"}})~", R"~(x)~", false},
    {R"~({{trimSuffix "-" "a--"}})~", R"~(a-)~", false},
    {R"~({{trimPrefix "-" "--a"}})~", R"~(-a)~", false},
    {R"~({{nospace " a b\tc "}})~", R"~(abc)~", false},
    {R"~({{initials "hello big World"}})~", R"~(hbW)~", false},
    {R"~({{swapcase "Hello World"}})~", R"~(hELLO wORLD)~", false},
    {R"~({{snakecase "HelloWorld"}})~", R"~(hello_world)~", false},
    {R"~({{snakecase "HTTPServer"}})~", R"~(http_server)~", false},
    {R"~({{snakecase "userID2"}})~", R"~(user_id2)~", false},
    {R"~({{snakecase "a1b2"}})~", R"~(a_1b2)~", false},
    {R"~({{snakecase "Bld4Floor3rd"}})~", R"~(bld4_floor_3rd)~", false},
    {R"~({{snakecase "  hi  "}})~", R"~(__hi__)~", false},
    {R"~({{snakecase "hello.world"}})~", R"~(hello.world)~", false},
    {R"~({{camelcase "hello_world"}})~", R"~(HelloWorld)~", false},
    {R"~({{camelcase "HTTP_server"}})~", R"~(HttpServer)~", false},
    {R"~({{camelcase "_complex__case_"}})~", R"~(_Complex_Case_)~", false},
    {R"~({{camelcase "a-b c"}})~", R"~(ABC)~", false},
    {R"~({{kebabcase "HelloWorld userID2"}})~", R"~(hello-world-user-id2)~", false},
    {R"~({{wrap 5 "hello world this is"}})~", R"~(hello
world
this
is)~", false},
    {R"~({{wrap 5 "  hello   world  "}})~", R"~(hello
world
 )~", false},
    {R"~({{wrapWith 3 "|" "helloworld abc"}})~", R"~(hel|low|orl|d|abc)~", false},
    {R"~({{contains "at" "cat"}})~", R"~(true)~", false},
    {R"~({{hasPrefix "c" "cat"}})~", R"~(true)~", false},
    {R"~({{hasSuffix "x" "cat"}})~", R"~(false)~", false},
    {R"~({{quote "a" 1 "\"x"}})~", R"~(&#34;a&#34; &#34;1&#34; &#34;\&#34;x&#34;)~", false},
    {R"~({{quote "é\n\u0001"}})~", R"~(&#34;é\n\x01&#34;)~", false},
    {R"~({{squote "a" 2}})~", R"~(&#39;a&#39; &#39;2&#39;)~", false},
    {R"~({{cat "a" 1 nil "b"}})~", R"~(a 1 b)~", false},
    {R"~({{cat (list 1 2) .Fields.temp}})~", R"~([1 2] 21.5)~", false},
    {R"~({{indent 2 "a\nb"}})~", R"~(  a
  b)~", false},
    {R"~({{nindent 2 "a"}})~", R"~(
  a)~", false},
    {R"~({{indent -1 "a"}})~", R"~()~", true},
    {R"~({{replace "a" "b" "banana"}})~", R"~(bbnbnb)~", false},
    {R"~({{replace "" "-" "ab"}})~", R"~(-a-b-)~", false},
    {R"~({{plural "one" "many" 1}})~", R"~(one)~", false},
    {R"~({{plural "one" "many" 2}})~", R"~(many)~", false},
    {R"~({{.Uid | upper | repeat 2}})~", R"~(U1U1)~", false},
    {R"~({{upper 3}})~", R"~()~", true},
};
TEST_F(RenderTest, Strings) { Check(kStrings); }

constexpr RenderCase kConversions[] = {
    {R"~({{toString 1.5}})~", R"~(1.5)~", false},
    {R"~({{toString nil}})~", R"~(&lt;nil&gt;)~", false},
    {R"~({{toString .Fields}})~", R"~(map[n:1e&#43;06 s:a&amp;b temp:21.5])~", false},
    {R"~({{atoi "12"}})~", R"~(12)~", false},
    {R"~({{atoi "12x"}})~", R"~(0)~", false},
    {R"~({{int64 "42"}})~", R"~(42)~", false},
    // integer text is read as plain decimal, as the classic library did (newer versions read base prefixes)
    {R"~({{int64 "010"}})~", R"~(10)~", false},
    {R"~({{int64 " 3"}})~", R"~(0)~", false},
    {R"~({{int64 "+3"}})~", R"~(3)~", false},
    {R"~({{int64 -1.9}})~", R"~(-1)~", false},
    {R"~({{int64 true}})~", R"~(1)~", false},
    {R"~({{int64 .Time}})~", R"~(1700000000123)~", false},
    {R"~({{int .Fields.temp}})~", R"~(21)~", false},
    {R"~({{int "99999999999999999999"}})~", R"~(0)~", false},
    {R"~({{float64 "1e3"}})~", R"~(1000)~", false},
    {R"~({{float64 "x"}})~", R"~(0)~", false},
    {R"~({{float64 .Time}})~", R"~(1.700000000123e&#43;12)~", false},
    {R"~({{float64 "1_0"}})~", R"~(10)~", false},
    {R"~({{toDecimal "777"}})~", R"~(511)~", false},
    {R"~({{toDecimal 17}})~", R"~(15)~", false},
    {R"~({{toDecimal "9"}})~", R"~(0)~", false},
    {R"~({{typeOf (int64 1)}})~", R"~(int64)~", false},
    {R"~({{typeOf (int 1)}})~", R"~(int)~", false},
    {R"~({{typeOf (float64 1)}})~", R"~(float64)~", false},
};
TEST_F(RenderTest, Conversions) { Check(kConversions); }

constexpr RenderCase kMath[] = {
    {R"~({{add 1 "2" 3.9}})~", R"~(6)~", false},
    {R"~({{add}})~", R"~(0)~", false},
    {R"~({{add1 .Fields.temp}})~", R"~(22)~", false},
    {R"~({{sub 10 3.5}})~", R"~(7)~", false},
    {R"~({{mul 2 3 4}})~", R"~(24)~", false},
    {R"~({{mul 2}})~", R"~(2)~", false},
    {R"~({{div 7 2}})~", R"~(3)~", false},
    {R"~({{div -7 2}})~", R"~(-3)~", false},
    {R"~({{mod 7 3}})~", R"~(1)~", false},
    {R"~({{mod -7 3}})~", R"~(-1)~", false},
    {R"~({{div 7 0}})~", R"~()~", true},
    {R"~({{mod 7 0}})~", R"~()~", true},
    {R"~({{div .Time 1000}})~", R"~(1700000000)~", false},
    {R"~({{max 1 "5" 3}})~", R"~(5)~", false},
    {R"~({{biggest 2 1}})~", R"~(2)~", false},
    {R"~({{min 4 -2 9}})~", R"~(-2)~", false},
    {R"~({{ceil "1.2"}})~", R"~(2)~", false},
    {R"~({{floor -1.5}})~", R"~(-2)~", false},
    {R"~({{round 2.345 2}})~", R"~(2.35)~", false},
    {R"~({{round -2.5 0}})~", R"~(-3)~", false},
    {R"~({{round 2.5 0 0.6}})~", R"~(2)~", false},
    {R"~({{round .Fields.temp 0}})~", R"~(22)~", false},
    {R"~({{until 3}})~", R"~([0 1 2])~", false},
    {R"~({{until -3}})~", R"~([0 -1 -2])~", false},
    {R"~({{untilStep 0 10 3}})~", R"~([0 3 6 9])~", false},
    {R"~({{untilStep 10 0 -3}})~", R"~([10 7 4 1])~", false},
    {R"~({{untilStep 0 10 0}})~", R"~([])~", false},
    {R"~({{untilStep 0 10 -1}})~", R"~([])~", false},
    {R"~({{typeOf (add 1 2)}})~", R"~(int64)~", false},
    {R"~({{typeOf (until 2)}})~", R"~([]int)~", false},
    {R"~({{typeOf (ceil 1)}})~", R"~(float64)~", false},
};
TEST_F(RenderTest, Math) { Check(kMath); }

constexpr RenderCase kLists[] = {
    {R"~({{list 1 "a" nil 2.5}})~", R"~([1 a &lt;nil&gt; 2.5])~", false},
    {R"~({{tuple 1 2}})~", R"~([1 2])~", false},
    {R"~({{append (list 1) 2}})~", R"~([1 2])~", false},
    {R"~({{push (list 1) 2}})~", R"~([1 2])~", false},
    {R"~({{prepend (list 1) 0}})~", R"~([0 1])~", false},
    {R"~({{first (list 1 2)}})~", R"~(1)~", false},
    {R"~({{first (list)}})~", R"~()~", false},
    {R"~({{last (list 1 2)}})~", R"~(2)~", false},
    {R"~({{rest (list 1 2 3)}})~", R"~([2 3])~", false},
    {R"~({{rest (list)}})~", R"~([])~", false},
    {R"~({{initial (list 1 2 3)}})~", R"~([1 2])~", false},
    {R"~({{reverse (list 1 2 3)}})~", R"~([3 2 1])~", false},
    {R"~({{uniq (list 1 1 "1" 2.0 2)}})~", R"~([1 1 2 2])~", false},
    {R"~({{without (list 1 2 3 1) 1 3}})~", R"~([2])~", false},
    {R"~({{has 1 (list 1 2)}})~", R"~(true)~", false},
    {R"~({{has 3 (list 1 2)}})~", R"~(false)~", false},
    {R"~({{has 1 nil}})~", R"~(false)~", false},
    {R"~({{has 1 5}})~", R"~()~", true},
    {R"~({{compact (list 0 1 "" nil "a" (list))}})~", R"~([1 a])~", false},
    {R"~({{slice (list 1 2 3 4) 1 3}})~", R"~([2 3])~", false},
    {R"~({{slice (list 1 2 3 4) 2}})~", R"~([3 4])~", false},
    {R"~({{slice (list 1 2 3 4)}})~", R"~([1 2 3 4])~", false},
    {R"~({{slice (list 1 2 3) 2 1}})~", R"~()~", true},
    {R"~({{slice (list 1 2 3) 1 5}})~", R"~()~", true},
    {R"~({{slice "abcd" 1 2}})~", R"~()~", true},
    {R"~({{concat (list 1) (splitList "," "a,b") (until 2)}})~", R"~([1 a b 0 1])~", false},
    {R"~({{concat (list 1) 5}})~", R"~()~", true},
    {R"~({{sortAlpha (list "b" 1 "a" nil)}})~", R"~([1 a b])~", false},
    {R"~({{sortAlpha "x"}})~", R"~([x])~", false},
    {R"~({{join "," (list 1 nil "a")}})~", R"~(1,a)~", false},
    {R"~({{join "," "abc"}})~", R"~(abc)~", false},
    {R"~({{join "," nil}})~", R"~()~", false},
    {R"~({{join "-" (until 3)}})~", R"~(0-1-2)~", false},
    {R"~({{toStrings (list 1 nil "a")}})~", R"~([1 a])~", false},
    {R"~({{splitList "," "a,b,,c"}})~", R"~([a b  c])~", false},
    {R"~({{splitList "" "abc"}})~", R"~([a b c])~", false},
    {R"~({{first "abc"}})~", R"~()~", true},
    {R"~({{first nil}})~", R"~()~", true},
    {R"~({{first .}})~", R"~()~", true},
    {R"~({{push nil 1}})~", R"~()~", true},
    {R"~({{typeOf (rest (splitList "," "a,b"))}})~", R"~([]interface {})~", false},
    {R"~({{typeOf (slice (splitList "," "a,b") 1)}})~", R"~([]string)~", false},
    {R"~({{typeOf (first (until 3))}})~", R"~(int)~", false},
    {R"~({{len (list 1 2 3)}})~", R"~(3)~", false},
};
TEST_F(RenderTest, Lists) { Check(kLists); }

constexpr RenderCase kDicts[] = {
    {R"~({{dict "a" 1 "b" "x"}})~", R"~(map[a:1 b:x])~", false},
    {R"~({{dict "a" 1 "b"}})~", R"~(map[a:1 b:])~", false},
    {R"~({{dict 1 2}})~", R"~(map[1:2])~", false},
    {R"~({{set (dict "a" 1) "b" 2}})~", R"~(map[a:1 b:2])~", false},
    {R"~({{unset (dict "a" 1 "b" 2) "a"}})~", R"~(map[b:2])~", false},
    {R"~({{hasKey (dict "a" nil) "a"}})~", R"~(true)~", false},
    {R"~({{hasKey .Fields "nope"}})~", R"~(false)~", false},
    {R"~({{pluck "a" (dict "a" 1) (dict "b" 2) (dict "a" 3)}})~", R"~([1 3])~", false},
    {R"~({{pick (dict "a" 1 "b" 2) "a" "z"}})~", R"~(map[a:1])~", false},
    {R"~({{omit (dict "a" 1 "b" 2) "a"}})~", R"~(map[b:2])~", false},
    {R"~({{values (dict "a" 1)}})~", R"~([1])~", false},
    {R"~({{merge (dict "a" 1 "b" "" "c" (dict "x" 1)) (dict "a" 2 "b" "y" "d" 4 "c" (dict "x" 2 "y" 3))}})~", R"~(map[a:1 b:y c:map[x:1 y:3] d:4])~", false},
    {R"~({{mergeOverwrite (dict "a" 1 "b" "" "c" (dict "x" 1 "z" 0)) (dict "a" 2 "b" "y" "d" 4 "c" (dict "x" 2 "y" 3)) (dict "a" 0 "e" nil)}})~", R"~(map[a:0 b:y c:map[x:2 y:3 z:0] d:4 e:&lt;nil&gt;])~", false},
    {R"~({{merge (dict "a" 0 "n" nil) (dict "a" 5 "n" 7)}})~", R"~(map[a:5 n:7])~", false},
    {R"~({{merge (dict "c" (dict "x" 1)) (dict "c" 5)}})~", R"~(map[c:map[x:1]])~", false},
    {R"~({{mergeOverwrite (dict "c" (dict "x" 1)) (dict "c" 5)}})~", R"~(map[c:5])~", false},
    {R"~({{mergeOverwrite (dict "c" 5) (dict "c" (dict "x" 1))}})~", R"~(map[c:5])~", false},
    {R"~({{merge (dict "a" 0) (dict "a" (dict "x" 1))}})~", R"~(map[a:map[x:1]])~", false},
    {R"~({{mergeOverwrite (dict "a" "x") (dict "a" "")}})~", R"~(map[a:])~", false},
    {R"~({{merge (dict "a" (dict "b" (dict "c" 1))) (dict "a" (dict "b" (dict "d" 2)))}})~", R"~(map[a:map[b:map[c:1 d:2]]])~", false},
    {R"~({{merge (dict) .Fields}})~", R"~(map[n:1e&#43;06 s:a&amp;b temp:21.5])~", false},
    {R"~({{split "," "a,b"}})~", R"~(map[_0:a _1:b])~", false},
    {R"~({{(split "," "a,b")._1}})~", R"~(b)~", false},
    {R"~({{splitn "," 2 "a,b,c"}})~", R"~(map[_0:a _1:b,c])~", false},
    {R"~({{splitn "," 0 "a,b"}})~", R"~(map[])~", false},
    {R"~({{splitn "," -1 "a,b,c"}})~", R"~(map[_0:a _1:b _2:c])~", false},
    {R"~({{typeOf (split "," "a")}})~", R"~(map[string]string)~", false},
    {R"~({{set .Fields "x" 1}})~", R"~(map[n:1e&#43;06 s:a&amp;b temp:21.5 x:1])~", false},
};
TEST_F(RenderTest, Dicts) { Check(kDicts); }

constexpr RenderCase kReflection[] = {
    {R"~({{default "x" ""}})~", R"~(x)~", false},
    {R"~({{default "x"}})~", R"~(x)~", false},
    {R"~({{default "x" 0 5}})~", R"~(x)~", false},
    {R"~({{default "x" "y"}})~", R"~(y)~", false},
    {R"~({{.Fields.missing | default "none"}})~", R"~(none)~", false},
    {R"~({{default 1 nil}})~", R"~(1)~", false},
    {R"~({{empty .}})~", R"~(false)~", false},
    {R"~({{empty now}})~", R"~(false)~", false},
    {R"~({{empty ""}})~", R"~(true)~", false},
    {R"~({{empty (list)}})~", R"~(true)~", false},
    {R"~({{empty .Fields.missing}})~", R"~(true)~", false},
    {R"~({{empty 0.0}})~", R"~(true)~", false},
    {R"~({{coalesce 0 "" "a" "b"}})~", R"~(a)~", false},
    {R"~({{coalesce}})~", R"~()~", false},
    {R"~({{coalesce nil}})~", R"~()~", false},
    {R"~({{ternary "a" "b" true}})~", R"~(a)~", false},
    {R"~({{ternary "a" "b" false}})~", R"~(b)~", false},
    {R"~({{deepCopy (list 1 (dict "a" 2))}})~", R"~([1 map[a:2]])~", false},
    {R"~({{deepCopy nil}})~", R"~()~", true},
    {R"~({{typeOf .Fields.temp}})~", R"~(float64)~", false},
    {R"~({{typeOf .Time}})~", R"~(int64)~", false},
    {R"~({{typeOf (list 1)}})~", R"~([]interface {})~", false},
    {R"~({{typeOf (dict)}})~", R"~(map[string]interface {})~", false},
    {R"~({{typeOf nil}})~", R"~(&lt;nil&gt;)~", false},
    {R"~({{typeOf now}})~", R"~(time.Time)~", false},
    {R"~({{typeOf (semver "1.2.3")}})~", R"~(*semver.Version)~", false},
    {R"~({{typeOf (splitList "," "a")}})~", R"~([]string)~", false},
    {R"~({{typeOf (keys (dict "a" 1))}})~", R"~([]string)~", false},
    {R"~({{typeOf (urlParse "http://x")}})~", R"~(map[string]interface {})~", false},
    {R"~({{typeOf (genCA "foo" 365)}})~", R"~(sprig.certificate)~", false},
    {R"~({{typeIs "int" 1}})~", R"~(true)~", false},
    {R"~({{typeIs "string" 1}})~", R"~(false)~", false},
    {R"~({{typeIsLike "int" 1}})~", R"~(true)~", false},
    {R"~({{typeIsLike "*semver.Version" (semver "1.0.0")}})~", R"~(true)~", false},
    {R"~({{kindOf .}})~", R"~(struct)~", false},
    {R"~({{kindOf .Fields}})~", R"~(map)~", false},
    {R"~({{kindOf nil}})~", R"~(invalid)~", false},
    {R"~({{kindOf (list)}})~", R"~(slice)~", false},
    {R"~({{kindOf (semver "1.0.0")}})~", R"~(ptr)~", false},
    {R"~({{kindIs "map" .Fields}})~", R"~(true)~", false},
    {R"~({{kindIs "int" 1.5}})~", R"~(false)~", false},
    {R"~({{deepEqual (list 1) (list 1)}})~", R"~(true)~", false},
    {R"~({{deepEqual 1 1.0}})~", R"~(false)~", false},
    {R"~({{deepEqual (dict "a" 1) (dict "a" 1)}})~", R"~(true)~", false},
};
TEST_F(RenderTest, Reflection) { Check(kReflection); }

constexpr RenderCase kEncoding[] = {
    {R"~({{b64enc "hello"}})~", R"~(aGVsbG8=)~", false},
    {R"~({{b64dec "aGVsbG8="}})~", R"~(hello)~", false},
    {R"~({{b64dec "!!"}})~", R"~(illegal base64 data at input byte 0)~", false},
    {R"~({{b64dec "eA"}})~", R"~(illegal base64 data at input byte 0)~", false},
    {R"~({{b64dec "aGVs bG8="}})~", R"~(illegal base64 data at input byte 4)~", false},
    {R"~({{b64dec "aGVsbG8=\n"}})~", R"~(hello)~", false},
    {R"~({{b32enc "hello"}})~", R"~(NBSWY3DP)~", false},
    {R"~({{b32enc "a"}})~", R"~(ME======)~", false},
    {R"~({{b32dec "NBSWY3DP"}})~", R"~(hello)~", false},
    {R"~({{b32dec "ME======"}})~", R"~(a)~", false},
    {R"~({{b32dec "x"}})~", R"~(illegal base32 data at input byte 0)~", false},
    {R"~({{b32dec "nbswy3dp"}})~", R"~(illegal base32 data at input byte 0)~", false},
    {R"~({{sha1sum "hello"}})~", R"~(aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d)~", false},
    {R"~({{sha256sum "hello"}})~", R"~(2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824)~", false},
    {R"~({{adler32sum "hello"}})~", R"~(103547413)~", false},
    {R"~({{adler32sum ""}})~", R"~(1)~", false},
    {R"~({{toJson .}})~", R"~({&#34;modelId&#34;:&#34;m1&#34;,&#34;nodeId&#34;:&#34;n1&#34;,&#34;fields&#34;:{&#34;n&#34;:1000000,&#34;s&#34;:&#34;a\u0026b&#34;,&#34;temp&#34;:21.5},&#34;uid&#34;:&#34;u1&#34;,&#34;time&#34;:1700000000123,&#34;inputMap&#34;:null})~", false},
    {R"~({{toJson .Fields}})~", R"~({&#34;n&#34;:1000000,&#34;s&#34;:&#34;a\u0026b&#34;,&#34;temp&#34;:21.5})~", false},
    {R"~({{toPrettyJson (dict "a" (list 1 2) "b" "<&>")}})~", R"~({
  &#34;a&#34;: [
    1,
    2
  ],
  &#34;b&#34;: &#34;\u003c\u0026\u003e&#34;
})~", false},
    {R"~({{toJson 1e21}})~", R"~(1e&#43;21)~", false},
    {R"~({{toJson 1e-7}})~", R"~(1e-7)~", false},
    {R"~({{toJson nil}})~", R"~(null)~", false},
    {R"~({{toJson (list)}})~", R"~([])~", false},
    {R"~({{toJson (rest (list))}})~", R"~(null)~", false},
    {R"~({{toJson (dict "a" "\u2028")}})~", R"~({&#34;a&#34;:&#34;\u2028&#34;})~", false},
    {R"~({{toPrettyJson (dict)}})~", R"~({})~", false},
    {R"~({{toPrettyJson (list)}})~", R"~([])~", false},
    {R"~({{toJson 3.0}})~", R"~(3)~", false},
    {R"~({{toJson (until 2)}})~", R"~([0,1])~", false},
    {R"~({{toJson (float64 "nan")}})~", R"~()~", false},
    {R"~({{toJson (semver "1.2.3")}})~", R"~(&#34;1.2.3&#34;)~", false},
    {R"~({{toJson (toDate "2006-01-02" "2020-03-04")}})~", R"~(&#34;2020-03-04T00:00:00Z&#34;)~", false},
    {R"~({{toPrettyJson .}})~", R"~({
  &#34;modelId&#34;: &#34;m1&#34;,
  &#34;nodeId&#34;: &#34;n1&#34;,
  &#34;fields&#34;: {
    &#34;n&#34;: 1000000,
    &#34;s&#34;: &#34;a\u0026b&#34;,
    &#34;temp&#34;: 21.5
  },
  &#34;uid&#34;: &#34;u1&#34;,
  &#34;time&#34;: 1700000000123,
  &#34;inputMap&#34;: null
})~", false},
};
TEST_F(RenderTest, Encoding) { Check(kEncoding); }

constexpr RenderCase kDates[] = {
    {R"~({{date "2006-01-02 15:04:05.000 MST Z07:00 Mon Jan January Monday 3PM pm _2 002 06 1 2 3 4 5" 86400}})~", R"~(1970-01-02 00:00:00.000 UTC Z Fri Jan January Friday 12AM am  2 002 70 1 2 12 0 0)~", false},
    {R"~({{date "2006-01-02T15:04:05" (div .Time 1000)}})~", R"~(2023-11-14T22:13:20)~", false},
    {R"~({{date "2006-01-02" (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-04)~", false},
    {R"~({{toDate "2006-01-02" "bad"}})~", R"~(0001-01-01 00:00:00 &#43;0000 UTC)~", false},
    {R"~({{toDate "2006-01-02 15:04:05.999" "2020-03-04 05:06:07.5"}})~", R"~(2020-03-04 05:06:07.5 &#43;0000 UTC)~", false},
    {R"~({{toDate "2006-01-02 15:04:05" "2020-03-04 05:06:07.5"}})~", R"~(2020-03-04 05:06:07.5 &#43;0000 UTC)~", false},
    {R"~({{toDate "Jan 2 2006" "Mar 4 2020"}})~", R"~(2020-03-04 00:00:00 &#43;0000 UTC)~", false},
    {R"~({{toDate "January _2, 2006 3:04PM" "March  4, 2020 5:06PM"}})~", R"~(2020-03-04 17:06:00 &#43;0000 UTC)~", false},
    {R"~({{toDate "2006-01-02" "2020-02-30"}})~", R"~(0001-01-01 00:00:00 &#43;0000 UTC)~", false},
    {R"~({{toDate "2006-01-02T15:04:05Z07:00" "2020-03-04T05:06:07+05:30"}})~", R"~(2020-03-04 05:06:07 &#43;0530 &#43;0530)~", false},
    {R"~({{toDate "2006-01-02T15:04:05Z07:00" "2020-03-04T05:06:07Z"}})~", R"~(2020-03-04 05:06:07 &#43;0000 UTC)~", false},
    {R"~({{date "Z07:00 -07 .999 ,000" (toDate "2006-01-02T15:04:05.000Z07:00" "2020-03-04T05:06:07.120+05:30")}})~", R"~(Z &#43;00 .12 ,120)~", false},
    {R"~({{dateInZone "2006-01-02 15:04 MST -0700" 0 "Asia/Kolkata"}})~", R"~(1970-01-01 05:30 IST &#43;0530)~", false},
    {R"~({{date_in_zone "15:04 MST" 1593561600 "Europe/Berlin"}})~", R"~(02:00 CEST)~", false},
    {R"~({{dateInZone "15:04 MST" 0 "Nowhere/X"}})~", R"~(00:00 UTC)~", false},
    {R"~({{dateInZone "15:04 MST" 0 "../etc"}})~", R"~(00:00 UTC)~", false},
    {R"~({{dateInZone "15:04 MST" 0 ""}})~", R"~(00:00 UTC)~", false},
    {R"~({{date_modify "-1.5h" (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-03 22:30:00 &#43;0000 UTC)~", false},
    {R"~({{dateModify "bad" (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-04 00:00:00 &#43;0000 UTC)~", false},
    {R"~({{dateModify "1h30m" (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-04 01:30:00 &#43;0000 UTC)~", false},
    {R"~({{dateModify "90s" (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-04 00:01:30 &#43;0000 UTC)~", false},
    {R"~({{unixEpoch (toDate "2006-01-02" "2020-03-04")}})~", R"~(1583280000)~", false},
    {R"~({{htmlDate 0}})~", R"~(1970-01-01)~", false},
    {R"~({{htmlDate (toDate "2006-01-02" "2020-03-04")}})~", R"~(2020-03-04)~", false},
    {R"~({{htmlDateInZone 0 "Asia/Tokyo"}})~", R"~(1970-01-01)~", false},
    {R"~({{htmlDateInZone 86399 "Asia/Tokyo"}})~", R"~(1970-01-02)~", false},
    {R"~({{ago now}})~", R"~(0s)~", false},
    {R"~({{date "2006" (int 5)}})~", R"~(1970)~", false},
    {R"~({{toDate "2006-01-02" "2020-03-04"}})~", R"~(2020-03-04 00:00:00 &#43;0000 UTC)~", false},
    {R"~({{date "Mon Jan _2 15:04:05 2006" 1600000000}})~", R"~(Sun Sep 13 12:26:40 2020)~", false},
    {R"~({{date "3:04:05 pm" 1600000000}})~", R"~(12:26:40 pm)~", false},
};
TEST_F(RenderTest, Dates) { Check(kDates); }

constexpr RenderCase kRegex[] = {
    {R"~({{regexMatch "^[a-z]+\\d$" "abc1"}})~", R"~(true)~", false},
    {R"~({{regexMatch "(" "a"}})~", R"~(false)~", false},
    {R"~({{regexFindAll "(" "a" -1}})~", R"~()~", true},
    {R"~({{regexFind "a+" "baaab"}})~", R"~(aaa)~", false},
    {R"~({{regexFind "z" "abc"}})~", R"~()~", false},
    {R"~({{regexFindAll "a*" "baaab" -1}})~", R"~([ aaa ])~", false},
    {R"~({{regexFindAll "a" "aaaa" 2}})~", R"~([a a])~", false},
    {R"~({{regexFindAll "a" "aaaa" 0}})~", R"~([])~", false},
    {R"~({{regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W"}})~", R"~(-W-xxW-)~", false},
    {R"~({{regexReplaceAll "a(x*)b" "-ab-axxb-" "$1W"}})~", R"~(---)~", false},
    {R"~({{regexReplaceAll "(?P<n>x+)" "axxb" "[$n]$$"}})~", R"~(a[xx]$b)~", false},
    {R"~({{regexReplaceAllLiteral "a(x*)b" "-ab-axxb-" "${1}"}})~", R"~(-${1}-${1}-)~", false},
    {R"~({{regexSplit "z+" "pizza" -1}})~", R"~([pi a])~", false},
    {R"~({{regexSplit "" "abc" -1}})~", R"~([a b c])~", false},
    {R"~({{regexSplit "a" "banana" 2}})~", R"~([b nana])~", false},
    {R"~({{regexSplit "a" "banana" 0}})~", R"~([])~", false},
    {R"~({{regexReplaceAll "" "abc" "-"}})~", R"~(-a-b-c-)~", false},
    {R"~({{regexFind "(" "a"}})~", R"~()~", true},
    {R"~({{regexReplaceAll "[0-9]+" .Uid "#"}})~", R"~(u#)~", false},
    {R"~({{regexFindAll "\\d" "a1b2c3" -1}})~", R"~([1 2 3])~", false},
    {R"~({{regexSplit "," "" -1}})~", R"~([])~", false},
    {R"~({{regexReplaceAll "(a)" "aa" "$2|$1x|${1}x"}})~", R"~(||ax||ax)~", false},
};
TEST_F(RenderTest, Regex) { Check(kRegex); }

constexpr RenderCase kPaths[] = {
    {R"~({{base ""}})~", R"~(.)~", false},
    {R"~({{base "/a/b/"}})~", R"~(b)~", false},
    {R"~({{base "///"}})~", R"~(/)~", false},
    {R"~({{dir "/a/b"}})~", R"~(/a)~", false},
    {R"~({{dir "a"}})~", R"~(.)~", false},
    {R"~({{dir ""}})~", R"~(.)~", false},
    {R"~({{dir "/"}})~", R"~(/)~", false},
    {R"~({{clean "a/../../b//c/."}})~", R"~(../b/c)~", false},
    {R"~({{clean "/../a"}})~", R"~(/a)~", false},
    {R"~({{clean ""}})~", R"~(.)~", false},
    {R"~({{ext "a/b.tar.gz"}})~", R"~(.gz)~", false},
    {R"~({{ext "a.b/c"}})~", R"~()~", false},
    {R"~({{isAbs "/x"}})~", R"~(true)~", false},
    {R"~({{isAbs "x"}})~", R"~(false)~", false},
    {R"~({{urlParse "https://user:pw@host:8080/p/a?q=1&r=2#frag"}})~", R"~(map[fragment:frag host:host:8080 hostname:host opaque: path:/p/a query:q=1&amp;r=2 scheme:https userinfo:user:pw])~", false},
    {R"~({{urlParse "http://[::1]:80/a%20b?x#y%21"}})~", R"~(map[fragment:y! host:[::1]:80 hostname:::1 opaque: path:/a b query:x scheme:http userinfo:])~", false},
    {R"~({{urlParse "http://a b"}})~", R"~()~", true},
    {R"~({{urlParse "http://h:x/"}})~", R"~()~", true},
    {R"~({{urlParse "a:b/c"}})~", R"~(map[fragment: host: hostname: opaque:b/c path: query: scheme:a userinfo:])~", false},
    {R"~({{urlParse "x/a:b"}})~", R"~(map[fragment: host: hostname: opaque: path:x/a:b query: scheme: userinfo:])~", false},
    {R"~({{urlParse "::bad"}})~", R"~()~", true},
    {R"~({{urlParse "/rel?x"}})~", R"~(map[fragment: host: hostname: opaque: path:/rel query:x scheme: userinfo:])~", false},
    {R"~({{urlParse "mailto:a@b.c"}})~", R"~(map[fragment: host: hostname: opaque:a@b.c path: query: scheme:mailto userinfo:])~", false},
    {R"~({{urlParse ""}})~", R"~(map[fragment: host: hostname: opaque: path: query: scheme: userinfo:])~", false},
    {R"~({{urlParse "http://h/%zz"}})~", R"~()~", true},
    {R"~({{(urlParse "HTTP://H/x").scheme}})~", R"~(http)~", false},
    {R"~({{urlJoin (dict "scheme" "https" "host" "h:1" "path" "/x y" "query" "a=1" "fragment" "f" "userinfo" "u:p")}})~", R"~(https://u:p@h:1/x%20y?a=1#f)~", false},
    {R"~({{urlJoin (dict "host" "h")}})~", R"~(//h)~", false},
    {R"~({{urlJoin (dict "path" "a:b")}})~", R"~(./a:b)~", false},
    {R"~({{urlJoin (dict "scheme" "mailto" "opaque" "a@b")}})~", R"~(mailto:a@b)~", false},
    {R"~({{urlJoin (dict "host" 5)}})~", R"~()~", true},
    {R"~({{urlJoin (dict "host" "h" "userinfo" "u@:p/")}})~", R"~()~", true},
    {R"~({{urlJoin (dict "scheme" "http" "host" "h" "path" "p")}})~", R"~(http://h/p)~", false},
};
TEST_F(RenderTest, Paths) { Check(kPaths); }

constexpr RenderCase kSemver[] = {
    {R"~({{semver "v1.2"}})~", R"~(1.2.0)~", false},
    {R"~({{(semver "1.2.3-beta.1+b5").Prerelease}})~", R"~(beta.1)~", false},
    {R"~({{(semver "1.2.3").Major}})~", R"~(1)~", false},
    {R"~({{(semver "1.2.3+m").Metadata}})~", R"~(m)~", false},
    {R"~({{(semver "v1.2").Original}})~", R"~(v1.2)~", false},
    {R"~({{semver "1.2.3.4"}})~", R"~()~", true},
    {R"~({{semver "01.2.3"}})~", R"~(1.2.3)~", false},
    {R"~({{semverCompare "^1.2.0" "1.5.0"}})~", R"~(true)~", false},
    {R"~({{semverCompare "^1.2.0" "2.0.0"}})~", R"~(false)~", false},
    {R"~({{semverCompare "~1.2.0" "1.3.0"}})~", R"~(false)~", false},
    {R"~({{semverCompare "~1.2.0" "1.2.9"}})~", R"~(true)~", false},
    {R"~({{semverCompare ">=1.2.0, <2" "1.9.9"}})~", R"~(true)~", false},
    {R"~({{semverCompare ">=1.2.0, <2" "2.0.0"}})~", R"~(false)~", false},
    {R"~({{semverCompare "1.2.x" "1.2.7"}})~", R"~(true)~", false},
    {R"~({{semverCompare "1.2 - 1.4" "1.3.1"}})~", R"~(true)~", false},
    // classic constraints: "1.4" is 1.4.0, so 1.4.1 is above the range (newer versions read it as 1.4.x)
    {R"~({{semverCompare "1.2 - 1.4" "1.4.1"}})~", R"~(false)~", false},
    {R"~({{semverCompare ">1.0.0" "1.1.0-alpha"}})~", R"~(false)~", false},
    {R"~({{semverCompare ">1.0.0-a" "1.1.0-alpha"}})~", R"~(true)~", false},
    {R"~({{semverCompare "bad!" "1.0.0"}})~", R"~()~", true},
    {R"~({{semverCompare "1.0.0" "bad"}})~", R"~()~", true},
    {R"~({{semverCompare "*" "3.0.0"}})~", R"~(true)~", false},
    {R"~({{semverCompare "<1.0 || >=3" "3.1.0"}})~", R"~(true)~", false},
    {R"~({{semverCompare "<1.0 || >=3" "2.1.0"}})~", R"~(false)~", false},
    {R"~({{semverCompare "=1.2.3" "1.2.3"}})~", R"~(true)~", false},
    {R"~({{semverCompare "!=1.2.3" "1.2.4"}})~", R"~(true)~", false},
    {R"~({{semverCompare "1.0.0-alpha.1" "1.0.0-alpha.1"}})~", R"~(true)~", false},
    {R"~({{semverCompare "<1.0.0-beta" "1.0.0-alpha.10"}})~", R"~(true)~", false},
    {R"~({{semverCompare ">=1.0.0-alpha.2" "1.0.0-alpha.10"}})~", R"~(true)~", false},
    {R"~({{semverCompare "~1.x" "1.9.0"}})~", R"~(true)~", false},
};
TEST_F(RenderTest, Semver) { Check(kSemver); }

constexpr RenderCase kCrypto[] = {
    {R"~({{derivePassword 1 "long" "password" "user" "example.com"}})~", R"~(ZedaFaxcZaso9*)~", false},
    {R"~({{derivePassword 1 "maximum" "password" "user" "example.com"}})~", R"~(pf4zS1LjCg&amp;LjhsZ7T2~)~", false},
    {R"~({{derivePassword 2 "medium" "pw" "u" "s"}})~", R"~(Fiy1=Nef)~", false},
    {R"~({{derivePassword 1 "short" "pw" "u" "s"}})~", R"~(Jiv7)~", false},
    {R"~({{derivePassword 1 "basic" "pw" "u" "s"}})~", R"~(oUe71PLN)~", false},
    {R"~({{derivePassword 1 "pin" "pw" "u" "s"}})~", R"~(6287)~", false},
    {R"~({{derivePassword 1 "bogus" "pw" "u" "s"}})~", R"~(cannot find password template bogus)~", false},
    {R"~({{genPrivateKey "bogus"}})~", R"~(Unknown type bogus)~", false},
    {R"~({{decryptAES "secret" "fdiYzTuhFlKbWtPKw3YVsjrxiz0tS9PnVBn6HrwV658="}})~", R"~(hello)~", false},
    {R"~({{decryptAES "secret" "bad"}})~", R"~()~", true},
    {R"~({{decryptAES "secret" ""}})~", R"~()~", false},
    {R"~({{decryptAES "secret" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})~", R"~()~", true},
    {R"~({{decryptAES "secret" "AAAAAAAAAAA="}})~", R"~()~", true},
    {R"~({{decryptAES "secret" "AAAAAAAAAAAAAAAAAAAAAA=="}})~", R"~()~", true},
    {R"~({{encryptAES "secret" ""}})~", R"~()~", false},
    {R"~({{decryptAES "k" (encryptAES "k" "round trip")}})~", R"~(round trip)~", false},
    {R"~({{decryptAES "a-very-long-password-longer-than-32-bytes" (encryptAES "a-very-long-password-longer-than-32-bytes" "x")}})~", R"~(x)~", false},
    {R"~({{buildCustomCert "x" "y"}})~", R"~()~", true},
    {R"~({{genSignedCert "x" nil nil 1 (dict)}})~", R"~()~", true},
};
TEST_F(RenderTest, Crypto) { Check(kCrypto); }

constexpr RenderCase kSystem[] = {
    {R"~({{fail "boom"}})~", R"~()~", true},
    {R"~({{len uuidv4}})~", R"~(36)~", false},
    {R"~({{env "TMPL_FUNCS_TEST_VAR"}})~", R"~(tv)~", false},
    {R"~({{expandenv "v=$TMPL_FUNCS_TEST_VAR ${TMPL_FUNCS_TEST_VAR} $ ${} ${X $1 a$"}})~", R"~(v=tv tv $  X  a$)~", false},
};
TEST_F(RenderTest, System) { Check(kSystem); }

}  // namespace
}  // namespace service::tmpl::funcs
