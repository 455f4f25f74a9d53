// Any URL the page could navigate to.
#include <string_view>

#include "account/account_answers.h"
#include "app/deployment.h"
#include "page/page_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kilnar::Deployment deployment = [] {
    kilnar::Deployment d;
    d.webServer = "http://127.0.0.1:8080";
    d.vkWidgetPrefix = "https://vk.com/widget";
    return d;
  }();
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto action = kilnar::ClassifyNavigation(url, deployment);
  // A command never comes from another origin.
  if (action.command != kilnar::PageCommand::OwnPage && action.command != kilnar::PageCommand::Foreign &&
      !kilnar::IsSameOrigin(url, deployment.webServer))
    __builtin_trap();
  if (action.login && !kilnar::FitsAccountField(*action.login)) __builtin_trap();
  return 0;
}
