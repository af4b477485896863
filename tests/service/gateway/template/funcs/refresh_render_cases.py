#!/usr/bin/env python3
"""Regenerates render_test.cpp: renders every case below with the reference
renderer (its binary given as the first argument; it reads and writes JSON
Lines) in the UTC zone and writes the outputs into the C++ case tables.
Cases whose expected value deliberately departs from the reference are in
OVERRIDE with the reason; SKIP holds cases whose result is not comparable.

usage: refresh_render_cases.py REFERENCE_RENDERER_BINARY"""
import json, os, subprocess, sys

# family -> templates, rendered over the data message (the Batch family over two data points)
CASES = {
 "Strings": [
  '{{hello}}', '{{abbrev 5 "hello world"}}', '{{abbrev 3 "hello world"}}', '{{abbrevboth 5 10 "1234 5678 9123"}}',
  '{{abbrevboth 20 8 "hello world and"}}', '{{abbrevboth 1 6 "hello world"}}',
  '{{trunc 2 "hello"}}', '{{trunc 10 "abc"}}', '{{trim "  a b \\t"}}', '{{upper "héllo"}}', '{{lower "ÀÉ Ab"}}',
  '{{title "hello wORLD foo_bar foo-bar"}}', '{{untitle "Hello WORLD Foo-Bar"}}',
  '{{substr 1 3 "hello"}}', '{{substr -1 3 "hello"}}', '{{substr 1 10 "hello"}}', '{{substr 3 1 "hello"}}', '{{substr 6 7 "hello"}}',
  '{{repeat 3 "ab"}}', '{{repeat -1 "a"}}', '{{trimall "$" "$5.00$"}}', '{{trimAll "ab" "abxba"}}',
  '{{trimSuffix "-" "a--"}}', '{{trimPrefix "-" "--a"}}', '{{nospace " a b\\tc "}}', '{{initials "hello big World"}}',
  '{{swapcase "Hello World"}}', '{{snakecase "HelloWorld"}}', '{{snakecase "HTTPServer"}}', '{{snakecase "userID2"}}',
  '{{snakecase "a1b2"}}', '{{snakecase "Bld4Floor3rd"}}', '{{snakecase "  hi  "}}', '{{snakecase "hello.world"}}',
  '{{camelcase "hello_world"}}', '{{camelcase "HTTP_server"}}', '{{camelcase "_complex__case_"}}', '{{camelcase "a-b c"}}',
  '{{kebabcase "HelloWorld userID2"}}',
  '{{wrap 5 "hello world this is"}}', '{{wrap 5 "  hello   world  "}}', '{{wrapWith 3 "|" "helloworld abc"}}',
  '{{contains "at" "cat"}}', '{{hasPrefix "c" "cat"}}', '{{hasSuffix "x" "cat"}}',
  '{{quote "a" 1 "\\"x"}}', '{{quote "é\\n\\u0001"}}', '{{squote "a" 2}}', '{{cat "a" 1 nil "b"}}', '{{cat (list 1 2) .Fields.temp}}',
  '{{indent 2 "a\\nb"}}', '{{nindent 2 "a"}}', '{{indent -1 "a"}}', '{{replace "a" "b" "banana"}}', '{{replace "" "-" "ab"}}',
  '{{plural "one" "many" 1}}', '{{plural "one" "many" 2}}', '{{.Uid | upper | repeat 2}}',
  '{{upper 3}}',
 ],
 "Conversions": [
  '{{toString 1.5}}', '{{toString nil}}', '{{toString .Fields}}', '{{atoi "12"}}', '{{atoi "12x"}}',
  '{{int64 "42"}}', '{{int64 "010"}}', '{{int64 " 3"}}', '{{int64 "+3"}}', '{{int64 -1.9}}', '{{int64 true}}', '{{int64 .Time}}',
  '{{int .Fields.temp}}', '{{int "99999999999999999999"}}', '{{float64 "1e3"}}', '{{float64 "x"}}', '{{float64 .Time}}', '{{float64 "1_0"}}',
  '{{toDecimal "777"}}', '{{toDecimal 17}}', '{{toDecimal "9"}}', '{{typeOf (int64 1)}}', '{{typeOf (int 1)}}', '{{typeOf (float64 1)}}',
 ],
 "Math": [
  '{{add 1 "2" 3.9}}', '{{add}}', '{{add1 .Fields.temp}}', '{{sub 10 3.5}}', '{{mul 2 3 4}}', '{{mul 2}}', '{{div 7 2}}', '{{div -7 2}}',
  '{{mod 7 3}}', '{{mod -7 3}}', '{{div 7 0}}', '{{mod 7 0}}', '{{div .Time 1000}}', '{{max 1 "5" 3}}', '{{biggest 2 1}}', '{{min 4 -2 9}}',
  '{{ceil "1.2"}}', '{{floor -1.5}}', '{{round 2.345 2}}', '{{round -2.5 0}}', '{{round 2.5 0 0.6}}', '{{round .Fields.temp 0}}',
  '{{until 3}}', '{{until -3}}', '{{untilStep 0 10 3}}', '{{untilStep 10 0 -3}}', '{{untilStep 0 10 0}}', '{{untilStep 0 10 -1}}',
  '{{typeOf (add 1 2)}}', '{{typeOf (until 2)}}', '{{typeOf (ceil 1)}}',
 ],
 "Lists": [
  '{{list 1 "a" nil 2.5}}', '{{tuple 1 2}}', '{{append (list 1) 2}}', '{{push (list 1) 2}}', '{{prepend (list 1) 0}}',
  '{{first (list 1 2)}}', '{{first (list)}}', '{{last (list 1 2)}}', '{{rest (list 1 2 3)}}', '{{rest (list)}}', '{{initial (list 1 2 3)}}',
  '{{reverse (list 1 2 3)}}', '{{uniq (list 1 1 "1" 2.0 2)}}', '{{without (list 1 2 3 1) 1 3}}', '{{has 1 (list 1 2)}}', '{{has 3 (list 1 2)}}',
  '{{has 1 nil}}', '{{has 1 5}}', '{{compact (list 0 1 "" nil "a" (list))}}', '{{slice (list 1 2 3 4) 1 3}}', '{{slice (list 1 2 3 4) 2}}',
  '{{slice (list 1 2 3 4)}}', '{{slice (list 1 2 3) 2 1}}', '{{slice (list 1 2 3) 1 5}}', '{{slice "abcd" 1 2}}',
  '{{concat (list 1) (splitList "," "a,b") (until 2)}}', '{{concat (list 1) 5}}', '{{sortAlpha (list "b" 1 "a" nil)}}', '{{sortAlpha "x"}}',
  '{{join "," (list 1 nil "a")}}', '{{join "," "abc"}}', '{{join "," nil}}', '{{join "-" (until 3)}}', '{{toStrings (list 1 nil "a")}}',
  '{{splitList "," "a,b,,c"}}', '{{splitList "" "abc"}}', '{{first "abc"}}', '{{first nil}}', '{{first .}}', '{{push nil 1}}',
  '{{typeOf (rest (splitList "," "a,b"))}}', '{{typeOf (slice (splitList "," "a,b") 1)}}', '{{typeOf (first (until 3))}}', '{{len (list 1 2 3)}}',
 ],
 "Dicts": [
  '{{dict "a" 1 "b" "x"}}', '{{dict "a" 1 "b"}}', '{{dict 1 2}}', '{{set (dict "a" 1) "b" 2}}', '{{unset (dict "a" 1 "b" 2) "a"}}',
  '{{hasKey (dict "a" nil) "a"}}', '{{hasKey .Fields "nope"}}', '{{pluck "a" (dict "a" 1) (dict "b" 2) (dict "a" 3)}}',
  '{{keys (dict "b" 1) (dict "a" 2 "b" 3)}}', '{{pick (dict "a" 1 "b" 2) "a" "z"}}', '{{omit (dict "a" 1 "b" 2) "a"}}',
  '{{values (dict "a" 1)}}', '{{keys .Fields}}',
  '{{merge (dict "a" 1 "b" "" "c" (dict "x" 1)) (dict "a" 2 "b" "y" "d" 4 "c" (dict "x" 2 "y" 3))}}',
  '{{mergeOverwrite (dict "a" 1 "b" "" "c" (dict "x" 1 "z" 0)) (dict "a" 2 "b" "y" "d" 4 "c" (dict "x" 2 "y" 3)) (dict "a" 0 "e" nil)}}',
  '{{merge (dict "a" 0 "n" nil) (dict "a" 5 "n" 7)}}', '{{merge (dict "c" (dict "x" 1)) (dict "c" 5)}}', '{{mergeOverwrite (dict "c" (dict "x" 1)) (dict "c" 5)}}',
  '{{mergeOverwrite (dict "c" 5) (dict "c" (dict "x" 1))}}', '{{merge (dict "a" 0) (dict "a" (dict "x" 1))}}', '{{mergeOverwrite (dict "a" "x") (dict "a" "")}}',
  '{{merge (dict "a" (dict "b" (dict "c" 1))) (dict "a" (dict "b" (dict "d" 2)))}}', '{{merge (dict) .Fields}}',
  '{{split "," "a,b"}}', '{{(split "," "a,b")._1}}', '{{splitn "," 2 "a,b,c"}}', '{{splitn "," 0 "a,b"}}', '{{splitn "," -1 "a,b,c"}}',
  '{{typeOf (split "," "a")}}', '{{set .Fields "x" 1}}',
 ],
 "Reflection": [
  '{{default "x" ""}}', '{{default "x"}}', '{{default "x" 0 5}}', '{{default "x" "y"}}', '{{.Fields.missing | default "none"}}', '{{default 1 nil}}',
  '{{empty .}}', '{{empty now}}', '{{empty ""}}', '{{empty (list)}}', '{{empty .Fields.missing}}', '{{empty 0.0}}',
  '{{coalesce 0 "" "a" "b"}}', '{{coalesce}}', '{{coalesce nil}}', '{{ternary "a" "b" true}}', '{{ternary "a" "b" false}}',
  '{{deepCopy (list 1 (dict "a" 2))}}', '{{deepCopy nil}}',
  '{{typeOf .Fields.temp}}', '{{typeOf .Time}}', '{{typeOf (list 1)}}', '{{typeOf (dict)}}', '{{typeOf nil}}', '{{typeOf now}}', '{{typeOf (semver "1.2.3")}}',
  '{{typeOf (splitList "," "a")}}', '{{typeOf (keys (dict "a" 1))}}', '{{typeOf (urlParse "http://x")}}', '{{typeOf (genCA "foo" 365)}}',
  '{{typeIs "int" 1}}', '{{typeIs "string" 1}}', '{{typeIsLike "int" 1}}', '{{typeIsLike "*semver.Version" (semver "1.0.0")}}',
  '{{kindOf .}}', '{{kindOf .Fields}}', '{{kindOf nil}}', '{{kindOf (list)}}', '{{kindOf (semver "1.0.0")}}', '{{kindIs "map" .Fields}}', '{{kindIs "int" 1.5}}',
  '{{deepEqual (list 1) (list 1)}}', '{{deepEqual 1 1.0}}', '{{deepEqual (dict "a" 1) (dict "a" 1)}}',
 ],
 "Encoding": [
  '{{b64enc "hello"}}', '{{b64dec "aGVsbG8="}}', '{{b64dec "!!"}}', '{{b64dec "eA"}}', '{{b64dec "aGVs bG8="}}', '{{b64dec "aGVsbG8=\\n"}}',
  '{{b32enc "hello"}}', '{{b32enc "a"}}', '{{b32dec "NBSWY3DP"}}', '{{b32dec "ME======"}}', '{{b32dec "x"}}', '{{b32dec "nbswy3dp"}}',
  '{{sha1sum "hello"}}', '{{sha256sum "hello"}}', '{{adler32sum "hello"}}', '{{adler32sum ""}}',
  '{{toJson .}}', '{{toJson .Fields}}', '{{toPrettyJson (dict "a" (list 1 2) "b" "<&>")}}', '{{toJson 1e21}}', '{{toJson 1e-7}}',
  '{{toJson nil}}', '{{toJson (list)}}', '{{toJson (rest (list))}}', '{{toJson (dict "a" "\\u2028")}}', '{{toPrettyJson (dict)}}',
  '{{toPrettyJson (list)}}', '{{toJson 3.0}}', '{{toJson (until 2)}}', '{{toJson (float64 "nan")}}', '{{toJson (semver "1.2.3")}}',
  '{{toJson (toDate "2006-01-02" "2020-03-04")}}', '{{toPrettyJson .}}',
 ],
 "Dates": [
  '{{date "2006-01-02 15:04:05.000 MST Z07:00 Mon Jan January Monday 3PM pm _2 002 06 1 2 3 4 5" 86400}}',
  '{{date "2006-01-02T15:04:05" (div .Time 1000)}}', '{{date "2006-01-02" (toDate "2006-01-02" "2020-03-04")}}',
  '{{toDate "2006-01-02" "bad"}}', '{{toDate "2006-01-02 15:04:05.999" "2020-03-04 05:06:07.5"}}', '{{toDate "2006-01-02 15:04:05" "2020-03-04 05:06:07.5"}}',
  '{{toDate "Jan 2 2006" "Mar 4 2020"}}', '{{toDate "January _2, 2006 3:04PM" "March  4, 2020 5:06PM"}}', '{{toDate "2006-01-02" "2020-02-30"}}',
  '{{toDate "2006-01-02T15:04:05Z07:00" "2020-03-04T05:06:07+05:30"}}', '{{toDate "2006-01-02T15:04:05Z07:00" "2020-03-04T05:06:07Z"}}',
  '{{date "Z07:00 -07 .999 ,000" (toDate "2006-01-02T15:04:05.000Z07:00" "2020-03-04T05:06:07.120+05:30")}}',
  '{{dateInZone "2006-01-02 15:04 MST -0700" 0 "Asia/Kolkata"}}', '{{date_in_zone "15:04 MST" 1593561600 "Europe/Berlin"}}',
  '{{dateInZone "15:04 MST" 0 "Nowhere/X"}}', '{{dateInZone "15:04 MST" 0 "../etc"}}', '{{dateInZone "15:04 MST" 0 ""}}',
  '{{date_modify "-1.5h" (toDate "2006-01-02" "2020-03-04")}}', '{{dateModify "bad" (toDate "2006-01-02" "2020-03-04")}}',
  '{{dateModify "1h30m" (toDate "2006-01-02" "2020-03-04")}}', '{{dateModify "90s" (toDate "2006-01-02" "2020-03-04")}}',
  '{{unixEpoch (toDate "2006-01-02" "2020-03-04")}}', '{{htmlDate 0}}', '{{htmlDate (toDate "2006-01-02" "2020-03-04")}}',
  '{{htmlDateInZone 0 "Asia/Tokyo"}}', '{{htmlDateInZone 86399 "Asia/Tokyo"}}', '{{ago now}}', '{{date "2006" (int 5)}}',
  '{{toDate "2006-01-02" "2020-03-04"}}', '{{date "Mon Jan _2 15:04:05 2006" 1600000000}}', '{{date "3:04:05 pm" 1600000000}}',
 ],
 "Regex": [
  '{{regexMatch "^[a-z]+\\\\d$" "abc1"}}', '{{regexMatch "(" "a"}}', '{{regexFindAll "(" "a" -1}}', '{{regexFind "a+" "baaab"}}',
  '{{regexFind "z" "abc"}}', '{{regexFindAll "a*" "baaab" -1}}', '{{regexFindAll "a" "aaaa" 2}}', '{{regexFindAll "a" "aaaa" 0}}',
  '{{regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W"}}', '{{regexReplaceAll "a(x*)b" "-ab-axxb-" "$1W"}}', '{{regexReplaceAll "(?P<n>x+)" "axxb" "[$n]$$"}}',
  '{{regexReplaceAllLiteral "a(x*)b" "-ab-axxb-" "${1}"}}', '{{regexSplit "z+" "pizza" -1}}', '{{regexSplit "" "abc" -1}}',
  '{{regexSplit "a" "banana" 2}}', '{{regexSplit "a" "banana" 0}}', '{{regexReplaceAll "" "abc" "-"}}', '{{regexFind "(" "a"}}',
  '{{regexReplaceAll "[0-9]+" .Uid "#"}}', '{{regexFindAll "\\\\d" "a1b2c3" -1}}', '{{regexSplit "," "" -1}}', '{{regexReplaceAll "(a)" "aa" "$2|$1x|${1}x"}}',
 ],
 "Paths": [
  '{{base ""}}', '{{base "/a/b/"}}', '{{base "///"}}', '{{dir "/a/b"}}', '{{dir "a"}}', '{{dir ""}}', '{{dir "/"}}',
  '{{clean "a/../../b//c/."}}', '{{clean "/../a"}}', '{{clean ""}}', '{{ext "a/b.tar.gz"}}', '{{ext "a.b/c"}}', '{{isAbs "/x"}}', '{{isAbs "x"}}',
  '{{urlParse "https://user:pw@host:8080/p/a?q=1&r=2#frag"}}', '{{urlParse "http://[::1]:80/a%20b?x#y%21"}}', '{{urlParse "http://a b"}}',
  '{{urlParse "http://h:x/"}}', '{{urlParse "a:b/c"}}', '{{urlParse "x/a:b"}}', '{{urlParse "::bad"}}', '{{urlParse "/rel?x"}}',
  '{{urlParse "mailto:a@b.c"}}', '{{urlParse ""}}', '{{urlParse "http://h/%zz"}}', '{{(urlParse "HTTP://H/x").scheme}}',
  '{{urlJoin (dict "scheme" "https" "host" "h:1" "path" "/x y" "query" "a=1" "fragment" "f" "userinfo" "u:p")}}',
  '{{urlJoin (dict "host" "h")}}', '{{urlJoin (dict "path" "a:b")}}', '{{urlJoin (dict "scheme" "mailto" "opaque" "a@b")}}',
  '{{urlJoin (dict "host" 5)}}', '{{urlJoin (dict "host" "h" "userinfo" "u@:p/")}}', '{{urlJoin (dict "scheme" "http" "host" "h" "path" "p")}}',
 ],
 "Semver": [
  '{{semver "v1.2"}}', '{{(semver "1.2.3-beta.1+b5").Prerelease}}', '{{(semver "1.2.3").Major}}', '{{(semver "1.2.3+m").Metadata}}', '{{(semver "v1.2").Original}}',
  '{{semver "1.2.3.4"}}', '{{semver "01.2.3"}}', '{{semverCompare "^1.2.0" "1.5.0"}}', '{{semverCompare "^1.2.0" "2.0.0"}}', '{{semverCompare "~1.2.0" "1.3.0"}}',
  '{{semverCompare "~1.2.0" "1.2.9"}}', '{{semverCompare ">=1.2.0, <2" "1.9.9"}}', '{{semverCompare ">=1.2.0, <2" "2.0.0"}}', '{{semverCompare "1.2.x" "1.2.7"}}',
  '{{semverCompare "1.2 - 1.4" "1.3.1"}}', '{{semverCompare "1.2 - 1.4" "1.4.1"}}', '{{semverCompare ">1.0.0" "1.1.0-alpha"}}', '{{semverCompare ">1.0.0-a" "1.1.0-alpha"}}',
  '{{semverCompare "bad!" "1.0.0"}}', '{{semverCompare "1.0.0" "bad"}}', '{{semverCompare "*" "3.0.0"}}', '{{semverCompare "<1.0 || >=3" "3.1.0"}}',
  '{{semverCompare "<1.0 || >=3" "2.1.0"}}', '{{semverCompare "=1.2.3" "1.2.3"}}', '{{semverCompare "!=1.2.3" "1.2.4"}}', '{{semverCompare "1.0.0-alpha.1" "1.0.0-alpha.1"}}',
  '{{semverCompare "<1.0.0-beta" "1.0.0-alpha.10"}}', '{{semverCompare ">=1.0.0-alpha.2" "1.0.0-alpha.10"}}', '{{semverCompare "~1.x" "1.9.0"}}',
 ],
 "Crypto": [
  '{{derivePassword 1 "long" "password" "user" "example.com"}}', '{{derivePassword 1 "maximum" "password" "user" "example.com"}}',
  '{{derivePassword 2 "medium" "pw" "u" "s"}}', '{{derivePassword 1 "short" "pw" "u" "s"}}', '{{derivePassword 1 "basic" "pw" "u" "s"}}',
  '{{derivePassword 1 "pin" "pw" "u" "s"}}', '{{derivePassword 1 "bogus" "pw" "u" "s"}}', '{{genPrivateKey "bogus"}}',
  '{{decryptAES "secret" "fdiYzTuhFlKbWtPKw3YVsjrxiz0tS9PnVBn6HrwV658="}}', '{{decryptAES "secret" "bad"}}', '{{decryptAES "secret" ""}}',
  '{{decryptAES "secret" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}', '{{decryptAES "secret" "AAAAAAAAAAA="}}',
  '{{decryptAES "secret" "AAAAAAAAAAAAAAAAAAAAAA=="}}', '{{encryptAES "secret" ""}}', '{{decryptAES "k" (encryptAES "k" "round trip")}}',
  '{{decryptAES "a-very-long-password-longer-than-32-bytes" (encryptAES "a-very-long-password-longer-than-32-bytes" "x")}}',
  '{{buildCustomCert "x" "y"}}', '{{genSignedCert "x" nil nil 1 (dict)}}',
 ],
 "System": [
  '{{fail "boom"}}', '{{len uuidv4}}', '{{env "TMPL_FUNCS_TEST_VAR"}}', '{{expandenv "v=$TMPL_FUNCS_TEST_VAR ${TMPL_FUNCS_TEST_VAR} $ ${} ${X $1 a$"}}',
  '{{getHostByName "localhost"}}',
 ],
}

CASES["Edges"] = [
 "{{upper .Fields.u}}",
 "{{title .Fields.u}}",
 "{{swapcase .Fields.u}}",
 "{{abbrev 6 .Fields.u}}",
 "{{trunc 3 .Fields.u}}",
 "{{substr 1 4 .Fields.u}}",
 "{{initials .Fields.u}}",
 "{{nospace .Fields.u}}",
 "{{snakecase .Fields.u}}",
 "{{camelcase .Fields.u}}",
 "{{wrap 3 .Fields.u}}",
 "{{quote .Fields.u .Fields.temp .Fields.b .Fields.l .Fields.missing}}",
 "{{squote .Fields.missing}}",
 "{{cat .Fields.missing \"x\"}}",
 "{{len (shuffle .Fields.u)}}",
 "{{.Fields.temp | int}}",
 "{{.Fields.temp | float64}}",
 "{{.Fields.temp | toString}}",
 "{{.Fields.n | toString}}",
 "{{.Fields.b | int64}}",
 "{{.Fields.s | int64}}",
 "{{add .Fields.temp .Fields.n}}",
 "{{mul .Fields.temp 2}}",
 "{{div .Fields.n .Fields.temp}}",
 "{{max .Fields.temp .Fields.n}}",
 "{{round .Fields.temp 1}}",
 "{{ceil .Fields.missing}}",
 "{{first .Fields.l}}",
 "{{last .Fields.l}}",
 "{{rest .Fields.l}}",
 "{{compact .Fields.l}}",
 "{{reverse .Fields.l}}",
 "{{uniq .Fields.l}}",
 "{{has \"x\" .Fields.l}}",
 "{{has nil .Fields.l}}",
 "{{without .Fields.l nil}}",
 "{{append .Fields.l 4}}",
 "{{slice .Fields.l 1}}",
 "{{join \"|\" .Fields.l}}",
 "{{sortAlpha .Fields.l}}",
 "{{toStrings .Fields.l}}",
 "{{concat .Fields.l .Fields.l}}",
 "{{toJson .Fields.l}}",
 "{{typeOf .Fields.l}}",
 "{{typeOf .Fields.b}}",
 "{{typeOf .Fields.missing}}",
 "{{kindOf .Fields.missing}}",
 "{{empty .Fields.l}}",
 "{{default \"d\" .Fields.missing}}",
 "{{default \"d\" .InputMap}}",
 "{{coalesce .Fields.missing .Fields.s}}",
 "{{ternary 1 2 .Fields.b}}",
 "{{hasKey .Fields \"temp\"}}",
 "{{pluck \"temp\" .Fields}}",
 "{{pick .Fields \"temp\" \"s\"}}",
 "{{omit .Fields \"temp\" \"s\"}}",
 "{{values .InputMap}}",
 "{{keys .InputMap}}",
 "{{merge .Fields (dict \"z\" 1)}}",
 "{{toJson .InputMap}}",
 "{{toJson (dict \"x\" .InputMap)}}",
 "{{deepEqual .Fields .Fields}}",
 "{{set .InputMap \"a\" 1}}",
 "{{toJson (list .Time .Fields.temp \"x\" true nil)}}",
 "{{toPrettyJson (list (dict \"a\" (list)) (dict))}}",
 "{{date \"2006-01-02\" .Time}}",
 "{{date \"2006-01-02\" .Fields.temp | len}}",
 "{{ago .Time | len}}",
 "{{htmlDate (div .Time 1000)}}",
 "{{unixEpoch now | len}}",
 "{{dateModify \"1h\" now | typeOf}}",
 "{{date \"15:04:05.000000\" (toDate \"15:04:05.999999999\" \"01:02:03.123456789\")}}",
 "{{toDate \"2006-01-02 MST\" \"2020-01-02 CET\"}}",
 "{{toDate \"02/01/06\" \"31/12/99\"}}",
 "{{toDate \"2006-002\" \"2020-060\"}}",
 "{{toDate \"3PM\" \"11am\"}}",
 "{{toDate \"Monday Jan 2\" \"Tuesday Mar 3\"}}",
 "{{toDate \"2006-01-02\" \"2020-1-02\"}}",
 "{{toDate \"2006-1-2\" \"2020-1-2\"}}",
 "{{toDate \"15:04\" \"24:00\"}}",
 "{{toDate \"2006-01-02 -0700\" \"2020-03-04 +0100\"}}",
 "{{toDate \"2006-01-02 -07:00:00\" \"2020-03-04 +01:02:03\"}}",
 "{{date \"-07:00:00 Z0700\" (toDate \"2006-01-02 -07:00:00\" \"2020-03-04 +01:02:03\")}}",
 "{{toDate \"2006-01-02 15:04:05.000\" \"2020-03-04 05:06:07.12\"}}",
 "{{dateModify \"-90m\" (toDate \"2006-01-02\" \"2020-03-04\")}}",
 "{{dateModify \"1.5µs\" (toDate \"2006-01-02\" \"2020-03-04\")}}",
 "{{dateModify \"+2h45m30.5s\" (toDate \"2006-01-02\" \"2020-03-04\")}}",
 "{{dateModify \"1d\" (toDate \"2006-01-02\" \"2020-03-04\")}}",
 "{{dateInZone \"2006-01-02T15:04:05Z07:00\" 1700000000 \"America/New_York\"}}",
 "{{dateInZone \"Jan _2 15:04 MST\" 1720000000 \"America/New_York\"}}",
 "{{dateInZone \"MST\" 1720000000 \"Local\"}}",
 "{{regexFindAll \"(?i)A\" \"aAa\" -1}}",
 "{{regexMatch \"\\\\p{Han}\" \"中\"}}",
 "{{regexReplaceAll \"(\\\\w+)@(\\\\w+)\" \"a@b c@d\" \"$2@$1\"}}",
 "{{regexReplaceAll \"(?P<x>\\\\w)\" \"ab\" \"${x}${x}\"}}",
 "{{regexReplaceAll \"a\" \"aaa\" \"${0}b\"}}",
 "{{regexReplaceAll \"a\" \"aaa\" \"$\"}}",
 "{{regexReplaceAll \"a\" \"aaa\" \"${\"}}",
 "{{regexReplaceAll \"a\" \"aaa\" \"$1a\"}}",
 "{{regexSplit \"x*\" \"axbxxc\" -1}}",
 "{{regexSplit \"b\" \"abc\" 1}}",
 "{{regexFindAll \"\" \"héllo\" -1}}",
 "{{regexSplit \"\" \"héllo\" -1}}",
 "{{splitList \"\" \"héllo\"}}",
 "{{split \"\" \"hé\"}}",
 "{{b64enc .Fields.u}}",
 "{{b64dec \"aMOpbGxv\"}}",
 "{{b64dec \"aGVsbG8\"}}",
 "{{b64dec \"aGVsbA==\"}}",
 "{{b64dec \"aGVsbA=\"}}",
 "{{b64dec \"aGVsbA==x\"}}",
 "{{b64dec \"aGVsbA=\\n=\"}}",
 "{{b64dec \"=aGV\"}}",
 "{{b64dec \"aG==\"}}",
 "{{b64dec \"aGV=\"}}",
 "{{b32dec \"MFRGG===\"}}",
 "{{b32dec \"MFRGG\"}}",
 "{{b32dec \"MFRGGZA=\"}}",
 "{{b32dec \"M=======\"}}",
 "{{b32dec \"MFRA====\"}}",
 "{{b32enc \"abcd\"}}",
 "{{sha1sum .Fields.u}}",
 "{{adler32sum .Fields.u}}",
 "{{urlParse \"http://u@h\"}}",
 "{{urlParse \"http://u:@h\"}}",
 "{{urlParse \"http://h?\"}}",
 "{{urlParse \"//h/p\"}}",
 "{{urlParse \"http://h/a%2Fb\"}}",
 "{{urlParse \"http://%41:%42@h\"}}",
 "{{urlParse \"h:80\"}}",
 "{{urlParse \"http://h:/x\"}}",
 "{{urlParse \"http://[::1\"}}",
 "{{urlParse \"http:///x\"}}",
 "{{urlJoin (dict \"scheme\" \"http\" \"host\" \"h\" \"path\" \"/a?b#c\" \"fragment\" \"x y#z\")}}",
 "{{urlJoin (dict \"scheme\" \"http\" \"host\" \"h\" \"userinfo\" \"a b:c@d\")}}",
 "{{urlJoin (dict \"scheme\" \"http\" \"host\" \"h\" \"userinfo\" \"user\")}}",
 "{{urlJoin (dict \"path\" \"/p\" \"query\" \"a b\")}}",
 "{{urlJoin (dict)}}",
 "{{urlJoin (dict \"scheme\" \"http\" \"path\" \"x\")}}",
 "{{urlJoin (dict \"host\" \"h\" \"path\" \"x\")}}",
 "{{clean \"a/./b/../../..\"}}",
 "{{base \"a/b.c\"}}",
 "{{dir \"a/b/\"}}",
 "{{ext \".bashrc\"}}",
 "{{ext \"a.\"}}",
 "{{semver \"1.2.3-\"}}",
 "{{semver \"v1\"}}",
 "{{semver \"1.2.3-01\"}}",
 "{{semverCompare \"^0.2.3\" \"0.3.0\"}}",
 "{{semverCompare \">= 1.2\" \"1.2.0\"}}",
 "{{semverCompare \"~> 1.2\" \"1.2.5\"}}",
 "{{semverCompare \"1.x\" \"1.5.0\"}}",
 "{{semverCompare \"2.x\" \"1.5.0\"}}",
 "{{semverCompare \"!=1.x\" \"1.5.0\"}}",
 "{{semverCompare \"<=1.2.x\" \"1.2.9\"}}",
 "{{semverCompare \"<=1.2.x\" \"1.3.0\"}}",
 "{{semverCompare \">1.2.x\" \"1.3.0\"}}",
 "{{semverCompare \"~0.0.0\" \"5.0.0\"}}",
 "{{semverCompare \"\" \"1.0.0\"}}",
 "{{semverCompare \"1.0.0 , 1.0.0\" \"1.0.0\"}}",
 "{{semverCompare \">=1.0.0-0\" \"1.0.0-alpha\"}}",
 "{{semverCompare \"=1.0.0\" \"1.0.0+meta\"}}",
 "{{semverCompare \"1.0\" \"1.0.0-beta\"}}",
 "{{semverCompare \"*\" \"1.0.0-beta\"}}",
 "{{semverCompare \"^1.x\" \"1.9.0\"}}",
 "{{semverCompare \"~1\" \"1.9.0\"}}",
 "{{semverCompare \"~1\" \"2.0.0\"}}",
 "{{semverCompare \"^0.0.3\" \"0.0.4\"}}",
 "{{semverCompare \"1.2.3 - 2.3\" \"2.3.0\"}}",
 "{{toDecimal \"-17\"}}",
 "{{toDecimal \"0x17\"}}",
 "{{atoi \"-5\"}}",
 "{{atoi \"+5\"}}",
 "{{atoi \" 5\"}}",
 "{{int64 \"1e3\"}}",
 "{{int64 \"-0\"}}",
 "{{float64 \"1e400\"}}",
 "{{float64 \"-.5\"}}",
 "{{float64 \".e1\"}}",
 "{{float64 \"1.5e+\"}}",
 "{{float64 \"0x1.8p1\"}}",
 "{{float64 \"Infinity\"}}",
 "{{float64 \"NaN\"}}",
 "{{float64 \"+inf\"}}",
 "{{float64 \"1_000.5\"}}",
 "{{float64 \"_1\"}}",
 "{{until 0}}",
 "{{untilStep 5 -5 -2}}",
 "{{add1 \"x\"}}",
 "{{mod 9 -4}}",
 "{{div -9 4}}",
 "{{round 1.005 2}}",
 "{{round -1.5 0}}",
 "{{round 0.5 0}}",
 "{{round 12345.678 -2}}",
 "{{floor \"abc\"}}",
 "{{plural \"a\" \"b\" -1}}",
 "{{title \"ǆemal ÿes 1st x-ray o'neil\"}}",
 "{{untitle \"ÉCOLE A\"}}",
 "{{swapcase \"ǅ ß Σσς\"}}",
 "{{upper \"ǆ ß ﬁ\"}}",
 "{{lower \"Σ İ K\"}}",
 "{{trim \"\\u00a0 x \\u3000\"}}",
 "{{trimAll \"é\" \"éaé\"}}",
 "{{trimAll \"\" \"abc\"}}",
 "{{nospace \"a\\u00a0b\\u2003c\"}}",
 "{{initials \"élan vital\"}}",
 "{{abbrev 4 \"abcde\"}}",
 "{{abbrevboth 0 4 \"abcdefgh\"}}",
 "{{abbrevboth 10 7 \"abcdefghijklmnopqrstuvwxyz\"}}",
 "{{abbrevboth 4 7 \"abcdefghijklmnopqrstuvwxyz\"}}",
 "{{wrap 10 \"\"}}",
 "{{wrap 3 \"a b c d\"}}",
 "{{wrapWith 4 \"\" \"abcdefgh\"}}",
 "{{wrapWith 2 \"\\n\" \"ab  cd\"}}",
 "{{indent 0 \"a\"}}",
 "{{nindent 1 \"\"}}",
 "{{repeat 0 \"x\"}}",
 "{{snakecase \"\"}}",
 "{{camelcase \"\"}}",
 "{{snakecase \"ABCdef\"}}",
 "{{snakecase \"a_b-c d\"}}",
 "{{snakecase \"A-B\"}}",
 "{{snakecase \"é_Élan\"}}",
 "{{snakecase \"x__Y\"}}",
 "{{snakecase \"IPv4Address\"}}",
 "{{snakecase \"v1.2.3\"}}",
 "{{snakecase \"Ab  Cd\"}}",
 "{{snakecase \"a-B\"}}",
 "{{snakecase \"9lives\"}}",
 "{{snakecase \"a9\"}}",
 "{{snakecase \"A9B\"}}",
 "{{snakecase \"a99b\"}}",
 "{{snakecase \"a9 b\"}}",
 "{{snakecase \"a9_b\"}}",
 "{{snakecase \"a9.b\"}}",
 "{{snakecase \"ab9cdEf\"}}",
 "{{snakecase \"ab9CD\"}}",
 "{{snakecase \"ab9CDe\"}}",
 "{{snakecase \"x-9y\"}}",
 "{{kebabcase \"a_b\"}}",
 "{{camelcase \"a1b_c2d\"}}",
 "{{camelcase \"aBC_dEF\"}}",
 "{{camelcase \"  \"}}",
 "{{camelcase \"_\"}}",
 "{{camelcase \"__a\"}}",
 "{{camelcase \"-a-\"}}",
 "{{camelcase \"a b  c\"}}",
 "{{camelcase \"ñ_ñ\"}}",
 "{{dict \"a\" 1 | toJson}}",
 "{{list | toJson}}",
 "{{tuple | typeOf}}",
 "{{set (dict) \"\" 1}}",
 "{{unset (dict) \"x\"}}",
 "{{pick (dict \"a\" 1)}}",
 "{{merge (dict \"a\" (list 1)) (dict \"a\" (list 2 3))}}",
 "{{mergeOverwrite (dict \"a\" (dict \"x\" (dict \"y\" 1))) (dict \"a\" (dict \"x\" (dict \"z\" 2)))}}",
 "{{mergeOverwrite (dict) .Fields (dict \"temp\" nil)}}",
 "{{keys}}",
 "{{pluck \"a\"}}",
 "{{values (dict)}}",
 "{{typeOf (values (dict))}}",
 "{{typeOf (pluck \"a\")}}",
 "{{hasKey (dict \"a\" 1) \"b\"}}",
 "{{regexFindAll \"a\" \"aaa\" -5}}",
 "{{regexSplit \"a\" \"banana\" -5}}",
 "{{deepCopy .Fields}}",
 "{{deepCopy .}}",
 "{{typeOf (deepCopy .Fields.l)}}",
 "{{env \"\"}}",
 "{{expandenv \"${TMPL_FUNCS_TEST_VAR}x $TMPL_FUNCS_TEST_VARx $$ $? ${?} $@x\"}}",
 "{{quote (list \"a\" \"b\")}}",
 "{{quote (semver \"1.2.3\")}}",
 "{{toString (semver \"1.2.3\")}}",
 "{{toString (genCA \"x\" 1) | len | lt 100}}",
 "{{(genSelfSignedCert \"x\" (list \"1.2.3.4\") (list \"a.b\") 3).Cert | len | lt 100}}",
 "{{(genSelfSignedCert \"x\" (list \"1.2.3.x\") nil 3).Cert}}",
 "{{(genSelfSignedCert \"x\" (list 5) nil 3).Cert}}",
 "{{(genSignedCert \"x\" nil nil 3 (genCA \"ca\" 5)).Key | len | lt 100}}",
 "{{$ca := genCA \"ca\" 5}}{{(buildCustomCert (b64enc $ca.Cert) (b64enc $ca.Key)).Cert | eq $ca.Cert}}",
 "{{buildCustomCert (b64enc \"x\") (b64enc \"y\")}}",
 "{{len (derivePassword 0 \"pin\" \"\" \"\" \"\")}}",
 "{{encryptAES \"k\" \"x\" | len}}",
 "{{decryptAES \"k\" \"AAAA\"}}",
 "{{first (list) | typeOf}}",
 "{{rest (list 1) | typeOf}}",
 "{{initial (list) | toJson}}",
 "{{reverse (list) | toJson}}",
 "{{without (list) | toJson}}",
 "{{compact (list) | toJson}}",
 "{{uniq (list) | toJson}}",
 "{{sortAlpha (list) | toJson}}",
 "{{splitList \",\" \"\" | toJson}}",
 "{{regexFindAll \"x\" \"abc\" -1 | toJson}}",
 "{{regexSplit \"x\" \"\" -1 | toJson}}",
 "{{regexSplit \"x\" \"abc\" 0 | toJson}}",
 "{{until 0 | toJson}}",
 "{{keys (dict) | toJson}}",
 "{{toStrings nil | toJson}}",
 "{{pluck \"a\" | toJson}}",
 "{{append (rest (list)) 1}}",
 "{{concat | toJson}}"
]
CASES["Batch"] = [
 "{{first .}}",
 "{{len .}}",
 "{{range .}}{{.TagId}}:{{.Value | toString | quote}},{{end}}",
 "{{range .}}{{date \"2006-01-02 15:04:05\" (div .Time 100)}};{{end}}",
 "{{toJson .}}",
 "{{typeOf .}}",
 "{{kindOf .}}",
 "{{empty .}}",
 "{{range $i, $e := .}}{{add $i 1}}={{$e.Value | default \"none\"}} {{end}}",
 "{{toPrettyJson (index . 0)}}",
 "{{$d := dict}}{{range .}}{{$_ := set $d .TagId .Value}}{{end}}{{toJson $d}}",
 "{{range .}}{{.Value | float64}}|{{end}}",
 "{{slice . 1}}",
 "{{join \",\" .}}"
]
data = {"modelId":"m1","nodeId":"n1","uid":"u1","time":1700000000123,"fields":{"temp":21.5,"s":"a&b","n":1000000,"u":"héllo wörld","b":True,"l":[1,"x",None]}}
batch=[{"tagId":"t1","uid":"u1","time":170000000012,"value":21.5},{"tagId":"t2","uid":"u1","time":170000000013,"value":"a<b"}]
lines=[]; keys=[]
for fam, ts in CASES.items():
    for i,t in enumerate(ts):
        keys.append((fam,t)); lines.append(json.dumps({"id":f"{fam}{i}","name":"gw","kind":"batch" if fam=="Batch" else "message","template":t,"data":batch if fam=="Batch" else data}))
env=dict(os.environ); env["TZ"]="UTC"; env["TMPL_FUNCS_TEST_VAR"]="tv"
p=subprocess.run([sys.argv[1]],input="\n".join(lines)+"\n",capture_output=True,text=True,env=env)
res=[json.loads(l) for l in p.stdout.splitlines()]
out={}
for (fam,t),r in zip(keys,res):
    out.setdefault(fam,[]).append((t,r["output"],r["error"]))
exp = out

# Cases whose expected value deliberately differs from the reference renderer.
OVERRIDE = {
 '{{typeOf .}}': ('*[]model.RealTimeData', False, "the records' type names are this program's"),
 '{{nospace .Fields.u}}': ('héllowörld', False, 'multi-byte characters are kept whole (the reference re-encodes each byte and garbles them)'),
 '{{nospace "a\\u00a0b\\u2003c"}}': ('abc', False, 'all Unicode white space goes, other characters are kept whole (the reference garbles them)'),
 '{{initials "élan vital"}}': ('év', False, 'the first character, not its first byte (the reference garbles multi-byte letters)'),
 '{{semverCompare "^0.2.3" "0.3.0"}}': ('true', False, 'classic caret: any 0.x at or above 0.2.3 (newer versions stop at 0.3.0)'),
 '{{semverCompare "^0.0.3" "0.0.4"}}': ('true', False, 'classic caret: any 0.x at or above 0.0.3'),
 '{{camelcase "  "}}': ('  ', False, 'a name made only of separators stays as it is (the reference adds one)'),
 '{{camelcase "_"}}': ('_', False, 'a name made only of separators stays as it is (the reference adds one)'),
 '{{int64 "010"}}': ('10', False, 'integer text is read as plain decimal, as the classic library did (newer versions read base prefixes)'),
 '{{semverCompare "1.2 - 1.4" "1.4.1"}}': ('false', False, 'classic constraints: "1.4" is 1.4.0, so 1.4.1 is above the range (newer versions read it as 1.4.x)'),
}
SKIP = {'{{$d := dict}}{{range .}}{{$_ := set $d .TagId .Value}}{{end}}{{toJson $d}}', '{{getHostByName "localhost"}}', '{{keys (dict "b" 1) (dict "a" 2 "b" 3)}}', '{{keys .Fields}}'}
def cstr(s):
    for d in ['~', '~~', 'x~']:
        if ')'+d+'"' not in s: return 'R"'+d+'('+s+')'+d+'"'
    raise Exception(s)
lines = []
lines.append('''// Rendered outputs of the function library through the template engine,
// checked against outputs recorded from the reference renderer over the same
// data message (uid u1, time 1700000000123 ms, fields temp=21.5, s="a&b",
// n=1e6, u="h\\xC3\\xA9llo w\\xC3\\xB6rld", b=true, l=[1 x nil]) or over two\n// data points, in the UTC zone. Error texts are not compared, only that a render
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

TValue Batch() {
  static const service::model::RealTimeDataList points = {
      {"t1", "u1", 170000000012, service::Value(21.5)},
      {"t2", "u1", 170000000013, service::Value("a<b")},
  };
  return TValue::FromDataPoints(points);
}

TValue Message() {
  service::model::DataMessage m;
  m.ModelID = "m1";
  m.NodeID = "n1";
  m.Uid = "u1";
  m.Time = 1700000000123;
  m.Fields = std::make_shared<const service::ValueMap>(
      service::ValueMap{{"temp", 21.5},
                        {"s", "a&b"},
                        {"n", 1000000.0},
                        {"u", "h\\xC3\\xA9llo w\\xC3\\xB6rld"},
                        {"b", true},
                        {"l", service::ValueList{1.0, "x", nullptr}}});
  return TValue::FromMessage(m);
}

class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("TMPL_FUNCS_TEST_VAR", "tv", 1);
  }

  static void Check(std::span<const RenderCase> cases, const TValue& dot = Message()) {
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
''')
for fam, rows in exp.items():
    lines.append(f'constexpr RenderCase k{fam}[] = {{')
    for t,o,e in rows:
        if t in SKIP: continue
        comment = ''
        if t in OVERRIDE:
            o, err, comment = OVERRIDE[t]; e = 'x' if err else ''
        if comment: lines.append(f'    // {comment}')
        lines.append(f'    {{{cstr(t)}, {cstr(o if not e else "")}, {"true" if e else "false"}}},')
    lines.append('};')
    lines.append(f'TEST_F(RenderTest, {fam}) {{ Check(k{fam}{", Batch()" if fam == "Batch" else ""}); }}\n')
lines.append('}  // namespace\n}  // namespace service::tmpl::funcs\n')
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'render_test.cpp'), 'w').write('\n'.join(lines))
