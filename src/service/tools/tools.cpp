/*
 * Offers two independent helpers, one making random alphanumeric names and one searching a list of
 * strings.
 */
#include "service/tools/tools.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace service::tools {

std::string GetRandomString(int l) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Besides giving an empty string, this keeps the cast below from turning a negative l into a
  // huge size.
  if (l <= 0) return {};
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  // Both bounds are inclusive, so the index runs from 0 to 61 over the 62 characters.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(static_cast<size_t>(l), '0');
  for (auto& c : out) c = kAlphabet[pick(gen)];
  return out;
}

bool IsContain(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace service::tools
