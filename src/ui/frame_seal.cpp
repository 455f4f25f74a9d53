#include "ui/frame_seal.h"

namespace kilnar {

QWebEngineScript FrameSealScript() {
  // Only an iframe takes a sandbox; frameset frames, objects and embeds
  // cannot be sealed (the launcher's pages use none of them for widgets).
  // A frame element may come with the parser, from a script, inside a moved
  // subtree, or get its sandbox attribute changed later: the observer sees
  // all of them. Setting "src" again after the flags restarts the frame's
  // load, so its first document is already under them (flags set on a frame
  // apply from its next navigation on); the load cannot have committed yet,
  // since the observer runs before the task that would commit it.
  static const QString source = QStringLiteral(R"JS((function () {
  'use strict';
  var FLAGS = '%1';
  // A frame without a sandbox gets FLAGS; one the page sandboxed keeps its
  // own flags, less those that let it navigate the top page.
  function sealed(frame) {
    if (!frame.hasAttribute('sandbox')) return FLAGS;
    return frame.getAttribute('sandbox').split(/[\t\n\f\r ]+/).filter(function (token) {
      return token !== '' && token.toLowerCase().indexOf('allow-top-navigation') !== 0;
    }).join(' ');
  }
  function seal(frame) {
    var flags = sealed(frame);
    if (frame.hasAttribute('sandbox') && frame.getAttribute('sandbox') === flags) return;
    frame.setAttribute('sandbox', flags);
    if (frame.hasAttribute('src')) frame.setAttribute('src', frame.getAttribute('src'));
    else if (frame.hasAttribute('srcdoc')) frame.setAttribute('srcdoc', frame.getAttribute('srcdoc'));
  }
  function isFrame(node) { return node.localName === 'iframe'; }
  function sealIn(node) {
    if (node.nodeType !== 1) return;
    if (isFrame(node)) seal(node);
    node.querySelectorAll('iframe').forEach(seal);
  }
  new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (record.type === 'attributes') {
        if (isFrame(record.target)) seal(record.target);
        return;
      }
      record.addedNodes.forEach(sealIn);
    });
  }).observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ['sandbox']});
  if (document.documentElement) sealIn(document.documentElement);
})();)JS").arg(QString::fromLatin1(kFrameSandboxFlags));
  QWebEngineScript script;
  script.setName(QStringLiteral("kilnar-frame-seal"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  // The main frame seals its frames; theirs inherit the flags.
  script.setRunsOnSubFrames(false);
  script.setSourceCode(source);
  return script;
}

}  // namespace kilnar
