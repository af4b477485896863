// Conversions and integer/float arithmetic. Arithmetic converts every
// argument to a 64-bit integer first (floats truncated, text parsed as a
// decimal, anything else 0).
#include <cmath>

#include "service/gateway/template/budget.h"
#include "service/gateway/template/funcs/registry.h"
#include "service/gateway/template/funcs/support.h"

namespace service::tmpl::funcs {
namespace {

// Naming Result<TValue> as the return type here lets the lambdas below leave theirs out.
Result<TValue> I64(int64_t v) { return TValue::Int64(v); }
Result<TValue> F64(double v) { return TValue::Float(v); }

// start, start+step, ... up to (not including) stop. The count is worked out
// first, without overflow, so a huge range is refused before anything is
// built, and the sequence ends where the next value would overflow.
Result<TValue> Range(int64_t start, int64_t stop, int64_t step) {
  // The count stays 0 when step is 0 or points away from stop, so such calls give an empty list
  // instead of looping without end.
  uint64_t count = 0;
  if (step > 0 && start < stop) {
    // Subtracting as unsigned gives the true distance even when it exceeds INT64_MAX: from
    // INT64_MIN to INT64_MAX it is 2^64 - 1, which a signed subtraction could not hold.
    uint64_t span = static_cast<uint64_t>(stop) - static_cast<uint64_t>(start);
    // Rounds the division up, since a partial last step still yields a value: 0 to 10 by 3 has
    // span 10, so 3 full steps plus 1 gives 4 values (0, 3, 6, 9). Adding step - 1 before dividing
    // could wrap around; testing the remainder cannot.
    count = span / static_cast<uint64_t>(step) + (span % static_cast<uint64_t>(step) != 0);
  } else if (step < 0 && start > stop) {
    uint64_t span = static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
    // Unsigned negation gives the size of the step even for INT64_MIN, whose signed negation would
    // overflow.
    uint64_t mag = 0 - static_cast<uint64_t>(step);
    count = span / mag + (span % mag != 0);
  }
  // Has to come before the reserve below, which would otherwise try to allocate for whatever count
  // the template asked for.
  if (Error e = budget::CheckElements(count)) return e;
  std::vector<int64_t> out;
  out.reserve(count);
  int64_t v = start;
  for (uint64_t i = 0; i < count; i++) {
    out.push_back(v);
    if (i + 1 < count) v += step;  // within [start, stop): cannot overflow
  }
  return IntList(out);
}

// Rounds to `places` decimals; a fraction of at least `half` rounds up (towards +inf).
double Round(double v, double places, double half) {
  // A negative `places` rounds to the left of the decimal point: -2 scales 1234 to about 12.34,
  // which goes down to 12 and comes back as about 1200.
  double pow = std::pow(10.0, places);
  double digits = pow * v;
  double whole;
  // The fraction is taken after scaling, so it belongs to the last digit kept: 1.25 to one place
  // gives digits 12.5 and fraction 0.5, which reaches a `half` of 0.5, so the result is 13 / 10 =
  // 1.3.
  double frac = std::modf(digits, &whole);
  double rounded = frac >= half ? std::ceil(digits) : std::floor(digits);
  return rounded / pow;
}

// Shared by div and mod, so both report a zero divisor with the text of Go's runtime error.
Error DivideByZero() { return Error("runtime error: integer divide by zero"); }

}  // namespace

void AddConversionFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "toString", {P::Any}, false, [](Args a) -> Result<TValue> { return TValue::String(Strval(a[0])); });
  Add(m, "atoi", {P::String}, false, [](Args a) -> Result<TValue> {
    // Text that is no number gives 0; a number out of range gives the nearest limit.
    const std::string& s = a[0].as_string();
    if (auto v = ParseDecimal(s)) return TValue::Int(*v);
    std::string_view digits = s;
    bool neg = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // A sign followed by digits alone that ParseDecimal still refused is taken as out of range, so
    // "-99999999999999999999" gives INT64_MIN, while "12a", "-" and "" give 0.
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return TValue::Int(all_digits ? (neg ? INT64_MIN : INT64_MAX) : 0);
  });
  Add(m, "int64", {P::Any}, false, [](Args a) { return I64(ToInt64(a[0])); });
  Add(m, "int", {P::Any}, false, [](Args a) -> Result<TValue> { return TValue::Int(ToInt64(a[0])); });
  Add(m, "float64", {P::Any}, false, [](Args a) { return F64(ToFloat64(a[0])); });
  Add(m, "toDecimal", {P::Any}, false, [](Args a) -> Result<TValue> {
    // The value's text read as an octal number; 0 when it is none.
    std::string s = Strval(a[0]);
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 22) return TValue::Int64(0);
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '7') return TValue::Int64(0);
      // Each digit shifts the value by one octal place: "17" becomes 1 * 8 + 7 = 15.
      v = v * 8 + static_cast<uint64_t>(c - '0');
    }
    // A negative number may be one larger in size, because INT64_MIN is -(INT64_MAX + 1).
    if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return TValue::Int64(0);
    // Negating before the cast keeps the arithmetic unsigned, so the size of INT64_MIN converts
    // without signed overflow.
    return TValue::Int64(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
  });
}

void AddMathFuncs(FuncMap& m) {
  using P = Param;
  Add(m, "until", {P::Int}, false, [](Args a) -> Result<TValue> {
    int64_t n = a[0].as_int();
    // The step follows the sign of n, so 3 gives 0, 1, 2 and -3 gives 0, -1, -2; 0 gives an empty
    // list.
    return Range(0, n, n < 0 ? -1 : 1);
  });
  Add(m, "untilStep", {P::Int, P::Int, P::Int}, false,
      [](Args a) -> Result<TValue> { return Range(a[0].as_int(), a[1].as_int(), a[2].as_int()); });
  // Added as unsigned so that INT64_MAX wraps to INT64_MIN; the same addition on signed values
  // would be undefined behaviour. add, sub and mul go through uint64_t for the same reason.
  Add(m, "add1", {P::Any}, false, [](Args a) { return I64(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(a[0])) + 1)); });
  Add(m, "add", {P::Any}, true, [](Args a) {
    uint64_t sum = 0;  // wraps around like Go's int64
    for (const auto& v : a) sum += static_cast<uint64_t>(ToInt64(v));
    return I64(static_cast<int64_t>(sum));
  });
  Add(m, "sub", {P::Any, P::Any}, false, [](Args a) {
    return I64(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(a[0])) - static_cast<uint64_t>(ToInt64(a[1]))));
  });
  Add(m, "mul", {P::Any, P::Any}, true, [](Args a) {
    // The low 64 bits of a product are the same for signed and unsigned factors, so negative
    // arguments still multiply correctly: -2 times 3 casts back to -6.
    uint64_t prod = static_cast<uint64_t>(ToInt64(a[0]));
    for (const auto& v : a.subspan(1)) prod *= static_cast<uint64_t>(ToInt64(v));
    return I64(static_cast<int64_t>(prod));
  });
  Add(m, "div", {P::Any, P::Any}, false, [](Args a) -> Result<TValue> {
    int64_t x = ToInt64(a[0]), y = ToInt64(a[1]);
    if (y == 0) return DivideByZero();
    // The true quotient, 2^63, does not fit and the division would be undefined, so the wrapped
    // value is returned, in line with the other operations.
    if (x == INT64_MIN && y == -1) return TValue::Int64(INT64_MIN);
    // Division truncates towards zero: -7 / 2 is -3.
    return TValue::Int64(x / y);
  });
  Add(m, "mod", {P::Any, P::Any}, false, [](Args a) -> Result<TValue> {
    int64_t x = ToInt64(a[0]), y = ToInt64(a[1]);
    if (y == 0) return DivideByZero();
    // Every integer leaves remainder 0 here, and answering early avoids INT64_MIN % -1, which is
    // undefined in C++.
    if (y == -1) return TValue::Int64(0);
    // The remainder takes the sign of the dividend: -7 mod 3 is -1.
    return TValue::Int64(x % y);
  });
  // Starting from the first argument rather than 0 keeps the result right when all arguments are
  // negative. Floats are truncated before the comparison, so 1.9 and 1.2 give 1.
  auto biggest = [](Args a) {
    int64_t best = ToInt64(a[0]);
    for (const auto& v : a.subspan(1)) best = std::max(best, ToInt64(v));
    return I64(best);
  };
  Add(m, "biggest", {P::Any, P::Any}, true, biggest);
  Add(m, "max", {P::Any, P::Any}, true, biggest);
  Add(m, "min", {P::Any, P::Any}, true, [](Args a) {
    int64_t best = ToInt64(a[0]);
    for (const auto& v : a.subspan(1)) best = std::min(best, ToInt64(v));
    return I64(best);
  });
  // ceil, floor and round work on floats and return a float even when the result is whole, unlike
  // the integer functions above.
  Add(m, "ceil", {P::Any}, false, [](Args a) { return F64(std::ceil(ToFloat64(a[0]))); });
  Add(m, "floor", {P::Any}, false, [](Args a) { return F64(std::floor(ToFloat64(a[0]))); });
  Add(m, "round", {P::Any, P::Int, P::Float64}, true, [](Args a) {
    // The third argument may be left out; it sets the fraction from which the last digit rounds
    // up, so 0.3 would round 1.4 to 2 at zero places.
    double half = a.size() > 2 ? a[2].as_float() : 0.5;
    return F64(Round(ToFloat64(a[0]), static_cast<double>(a[1].as_int()), half));
  });
}

}  // namespace service::tmpl::funcs
