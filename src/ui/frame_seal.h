#pragma once
// The seal on the launcher page's frames. A frame inside the page (a social
// widget, or anything a widget nests) must never navigate the page itself:
// the page drives the launcher by its own URL, and Qt WebEngine reports a
// same-document change of that URL without saying which frame made it, so a
// frame that could set top.location would speak with the page's voice.
//
// The seal gives every iframe element of the page, as it appears, the
// sandbox flags of a normal frame minus every top-navigation flag (a frame
// the page sandboxed itself keeps its flags, less those), and loads it again
// under them. Chromium then refuses a frame's navigation of the top
// page before it starts, with or without a click in the frame, to any URL:
// the page stays as it was, with no error page and no reload. Nested frames
// inherit the flags. A frame keeps its own origin, scripts, forms and
// cookies; its popups go to createWindow, which refuses them.
//
// The script runs at document creation in the application's own world, in
// every document of the page: the page's scripts share the DOM with it but
// can neither reach nor remove it, and a page script that drops a frame's
// sandbox attribute has it put back. An empty frame that the page fills by
// script is watched from outside, since its first document never loaded
// under the flags. A copy in the page's own world wraps attachShadow before
// any page script runs, so frames in shadow roots, closed ones too, are
// sealed as well. Objects and embeds take no sandbox: one that would show
// another origin's document is removed before its load commits.

#include <QList>
#include <QWebEngineScript>

namespace kilnar {

// The sandbox value a frame of the launcher page carries when the page gave
// it none.
inline constexpr const char* kFrameSandboxFlags = "allow-scripts allow-same-origin allow-forms allow-popups allow-modals";

// The scripts to add to the launcher page's scripts.
QList<QWebEngineScript> FrameSealScripts();

}  // namespace kilnar
