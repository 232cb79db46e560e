// The page and its scripts, compiled into the command so that the panel needs no files beside
// it and loads nothing from elsewhere. Generated at build time from cli/panel/web/ by
// embed_assets.cmake.
#pragma once

#include <cstddef>
#include <span>

namespace vesk_cli {

struct PanelAsset {
    const char* path;  // below the server's root: "index.html", "vendor/uplot/uPlot.iife.min.js"
    const char* contentType;
    const unsigned char* data;
    size_t size;
    bool templated;  // "{{TOKEN}}" is replaced by the session's token when served
};

std::span<const PanelAsset> panelAssets();

}  // namespace vesk_cli
