#include "ui/frame_seal.h"

#include <tuple>

namespace kilnar {

QList<QWebEngineScript> FrameSealScripts() {
  // Only an iframe takes a sandbox: objects and embeds that would show a
  // foreign document are removed instead. Frameset frames and shadow roots
  // the parser makes from markup (a template with "shadowroot") are out of
  // its reach; the launcher's pages use neither for widgets.
  // A frame element may come with the parser, from a script, inside a moved
  // subtree, or get its sandbox attribute changed later: the observer sees
  // all of them. Setting "src" again after the flags restarts the frame's
  // load, so its first document is already under them (flags set on a frame
  // apply from its next navigation on); the load cannot have committed yet,
  // since the observer runs before the task that would commit it.
  // `ROOTS` says where the script looks: the document, or (in the page's own
  // world, where attachShadow is called) every shadow root the page makes,
  // open or closed, which no observer of the document reaches.
  static const QString source = QStringLiteral(R"JS((function () {
  'use strict';
  var FLAGS = '%1', ROOTS = '%2';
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
    if (!(frame.hasAttribute('sandbox') && frame.getAttribute('sandbox') === flags)) {
      frame.setAttribute('sandbox', flags);
      if (frame.hasAttribute('src')) frame.setAttribute('src', frame.getAttribute('src'));
      else if (frame.hasAttribute('srcdoc')) frame.setAttribute('srcdoc', frame.getAttribute('srcdoc'));
    }
    // A frame with no address keeps the empty document it was made with,
    // which the flags never reach, and a script may fill it at once: its
    // frames are sealed from here, as this document's are.
    if (!frame.hasAttribute('src') && !frame.hasAttribute('srcdoc')) {
      var inner = null;
      try {
        inner = frame.contentDocument;
      } catch (e) {
      }
      if (inner) watch(inner);
    }
  }
  function isFrame(node) { return node.localName === 'iframe'; }
  // An object or embed holds a frame that no sandbox reaches: one that shows
  // another origin's document is taken out before its load commits.
  function isHolder(node) { return node.localName === 'object' || node.localName === 'embed'; }
  function foreign(holder) {
    var address = holder.getAttribute(holder.localName === 'object' ? 'data' : 'src');
    if (!address) return false;
    try {
      return new URL(address, document.baseURI).origin !== location.origin;
    } catch (e) {
      return true;
    }
  }
  function check(node) {
    if (isFrame(node)) seal(node);
    else if (isHolder(node) && foreign(node)) node.remove();
  }
  function sealIn(node) {
    if (node.nodeType !== 1 && node.nodeType !== 11) return;
    check(node);
    node.querySelectorAll('iframe, object, embed').forEach(check);
  }
  var watched = new WeakSet();
  function watch(root) {
    if (watched.has(root)) return;
    watched.add(root);
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        if (record.type === 'attributes') {
          check(record.target);
          return;
        }
        record.addedNodes.forEach(sealIn);
      });
    }).observe(root, {childList: true, subtree: true, attributes: true, attributeFilter: ['sandbox', 'data', 'src']});
    sealIn(root.nodeType === 9 ? (root.documentElement || {nodeType: 0}) : root);
  }
  if (ROOTS === 'document') {
    watch(document);
    return;
  }
  var attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    var root = attach.call(this, init);
    watch(root);
    return root;
  };
})();)JS");
  QList<QWebEngineScript> scripts;
  for (const auto& [name, world, roots] :
       {std::tuple{"kilnar-frame-seal", quint32(QWebEngineScript::ApplicationWorld), "document"},
        std::tuple{"kilnar-frame-seal-shadow", quint32(QWebEngineScript::MainWorld), "shadow"}}) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    // Every document of the page seals its own frames: a frame the page
    // filled by script (about:blank, srcdoc) was never loaded under the
    // flags, so its children would not inherit them.
    script.setRunsOnSubFrames(true);
    script.setSourceCode(source.arg(QString::fromLatin1(kFrameSandboxFlags), QString::fromLatin1(roots)));
    scripts.append(script);
  }
  return scripts;
}

}  // namespace kilnar
