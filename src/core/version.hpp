/*
 * Names the product, the program and the release version as compile-time string constants.
 */
#pragma once

namespace sarovel {

inline constexpr const char* PRODUCT_NAME = "Sarovel Cluster Manager";
inline constexpr const char* PROGRAM_NAME = "sarovel-cluster-manager";
inline constexpr const char* VERSION = "0.1.0";

}  // namespace sarovel
