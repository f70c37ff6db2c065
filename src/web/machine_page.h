#pragma once
// The web view's one page: HTML, style, script and drawing, nothing from outside.
namespace web {
extern const char kMachinePage[];
}  // namespace web
