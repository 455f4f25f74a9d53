#pragma once
// How the account code talks to the window: the hidden native sign-in
// controls, the message boxes and the page refresh. The window queues each call
// to its GUI thread; kilnar-cli prints.

#include <string>

namespace kilnar {

enum class BoxIcon { None, Error };

class AccountReporter {
 public:
  virtual ~AccountReporter() = default;
  virtual void SetSignInButtonEnabled(bool enabled) = 0;          // control 1020
  virtual void SetAccountButton(const std::string& text) = 0;       // control 1021's text
  virtual void SetAccountCaption(const std::string& caption) = 0;   // control 1021's caption
  virtual void SetSignInStatus(const std::string& text) = 0;        // control 1002
  virtual void HideSignInControls() = 0;                            // 1020, 1015, 1019, 1023, 1022, 1002
  virtual void EnablePlay() = 0;
  // Waits until the player closed the box.
  virtual void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  virtual void RefreshPage() = 0;
  // A word to the player that needs no answer and must not hold the
  // sign-in up (where the remembered password is kept). Dropped by default.
  virtual void Notice(const std::string& /*text*/) {}
  // The launcher is closing: a sign-in that cannot connect gives up.
  virtual bool Closing() const = 0;
};

}  // namespace kilnar
