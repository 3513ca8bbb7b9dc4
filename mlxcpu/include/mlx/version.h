/*
 * The library's version number, as major, minor and patch macros.
 */
#pragma once

#define MLX_VERSION_MAJOR 0
#define MLX_VERSION_MINOR 31
#define MLX_VERSION_PATCH 1
