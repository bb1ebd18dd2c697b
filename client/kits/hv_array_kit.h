#pragma once
// Search and filter over lists.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/runtime/hv_json.h"

class HVArrayKit {
 public:
  // What indexOfInArray answers when nothing matches.
  static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

  // The first index whose element equals object (texts compare by their characters).
  template <typename T>
  static int64_t indexOfInArray(const T& object, const std::vector<T>& array) {
    for (size_t i = 0; i < array.size(); ++i) {
      if (array[i] == object) return static_cast<int64_t>(i);
    }
    return kNotFound;
  }
  // Shared objects match when they are the same object or their values are equal.
  template <typename T>
  static int64_t indexOfInArray(const std::shared_ptr<T>& object,
                                const std::vector<std::shared_ptr<T>>& array) {
    for (size_t i = 0; i < array.size(); ++i) {
      if (array[i] == object || (array[i] && object && *array[i] == *object)) {
        return static_cast<int64_t>(i);
      }
    }
    return kNotFound;
  }
  // JSON: the first equal element of a JSON array; kNotFound for anything that is not one.
  static int64_t indexOfInArray(const HVJSON& object, const HVJSON& array) {
    if (!array.is_array()) return kNotFound;
    const auto& items = array.get_ref<const HVJSON::array_t&>();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == object) return static_cast<int64_t>(i);
    }
    return kNotFound;
  }

  // The elements for which test answers true, in order.
  template <typename T>
  static std::vector<T> filteredArrayUsingBlock(const std::vector<T>& array,
                                                const std::function<bool(const T&)>& test) {
    std::vector<T> out;
    if (!test) return out;
    for (const T& item : array) {
      if (test(item)) out.push_back(item);
    }
    return out;
  }
};
