// Built-in pictures for templates: green check-mark badges and status seals, drawn from vector
// shapes at any size.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/image/image.h"

namespace sigappear {

struct CheckStamp {
  std::string ID;
  std::string Name;
  friend bool operator==(const CheckStamp&, const CheckStamp&) = default;
};

void to_json(nlohmann::ordered_json& j, const CheckStamp& s);

// The thirteen stamps in display order.
const std::vector<CheckStamp>& CheckStamps();

// Draws a stamp: check marks are size × size, seals size high and at least 1.4 × size wide.
// size must lie in 16..2048.
base::Result<image::Image> RenderCheck(const std::string& id, int size);

}  // namespace sigappear
