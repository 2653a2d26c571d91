// The protocol versions this server speaks, oldest first: four with `initialize`, and the
// stateless one whose requests each name it.
#pragma once

namespace orinth::mcp {

enum class ProtocolVersion { V2024_11_05, V2025_03_26, V2025_06_18, V2025_11_25, V2026_07_28 };

}  // namespace orinth::mcp
