// Which failed loads of the launcher page the offline page stands in for,
// and how its words reach its HTML.

#include "page/offline_page.h"

#include <gtest/gtest.h>

namespace kilnar {
namespace {

TEST(OfflinePage, WhichFailuresItStandsIn) {
  using D = LoadErrorDomain;
  using R = OfflineReason;
  struct Case {
    const char* name;
    D domain;
    int code;
    std::optional<R> reason;
  };
  const Case cases[] = {
      {"connection refused", D::Connection, -102, R::NoConnection},
      {"connection reset", D::Connection, -101, R::NoConnection},
      {"address unreachable", D::Connection, -109, R::NoConnection},
      {"name not resolved", D::Dns, -105, R::NoConnection},
      {"timed out", D::Internal, -7, R::NoConnection},
      {"network changed", D::Internal, -21, R::NoConnection},
      {"certificate authority unknown", D::Certificate, -202, R::InsecureConnection},
      {"certificate expired", D::Certificate, -201, R::InsecureConnection},
      {"TLS handshake failed", D::Connection, -107, R::InsecureConnection},
      {"empty answer", D::Http, -324, R::ServerUnavailable},
      {"redirect loop", D::Http, -310, R::ServerUnavailable},
      {"500", D::HttpStatus, 500, R::ServerUnavailable},
      {"502", D::HttpStatus, 502, R::ServerUnavailable},
      {"503", D::HttpStatus, 503, R::ServerUnavailable},
      {"599", D::HttpStatus, 599, R::ServerUnavailable},
      {"408", D::HttpStatus, 408, R::ServerUnavailable},
      {"429", D::HttpStatus, 429, R::ServerUnavailable},
      // The server's own answer about the page: shown as it came.
      {"404", D::HttpStatus, 404, std::nullopt},
      {"403", D::HttpStatus, 403, std::nullopt},
      {"200", D::HttpStatus, 200, std::nullopt},
      {"600", D::HttpStatus, 600, std::nullopt},
      // The launcher's own doing: a newer navigation, the frame guard.
      {"aborted", D::Internal, -3, std::nullopt},
      {"blocked by the launcher", D::Internal, -20, std::nullopt},
      {"unknown scheme", D::Http, -302, std::nullopt},
      {"no error", D::None, 0, std::nullopt},
      {"ftp", D::Ftp, -601, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OfflineReasonFor(c.domain, c.code), c.reason) << c.name;
}

TEST(OfflinePage, CountdownRoundsUp) {
  const std::pair<long long, long long> cases[] = {{-5, 0}, {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {30000, 30}};
  for (const auto& [ms, seconds] : cases) EXPECT_EQ(CountdownSeconds(ms), seconds) << ms;
}

TEST(OfflinePage, TheViewSaysWhatFailedAndWhen) {
  const OfflinePageView counting = MakeOfflinePageView(OfflineReason::ServerUnavailable, 7);
  EXPECT_EQ(counting.headline, "Сервер игры временно недоступен");
  EXPECT_EQ(counting.countdownBefore + counting.seconds + counting.countdownAfter, "Повторная попытка через 7 с");
  EXPECT_EQ(counting.seconds, "7");
  EXPECT_EQ(counting.retry, "Повторить");
  const OfflinePageView connecting = MakeOfflinePageView(OfflineReason::NoConnection, std::nullopt);
  EXPECT_EQ(connecting.headline, "Нет соединения с сервером игры");
  EXPECT_EQ(connecting.seconds, "");
  EXPECT_EQ(connecting.countdownBefore + connecting.countdownAfter, "Подключение...");
  EXPECT_EQ(MakeOfflinePageView(OfflineReason::InsecureConnection, 1).headline, "Защищённое соединение не установлено");
}

// A catalogue's text is outside input to the page: whatever it holds, it
// stays text, in the body and in attributes.
TEST(OfflinePage, EveryValueIsEscaped) {
  OfflinePageView view;
  view.headline = "<script>location='#play'</script>";
  view.hint = "a & b";
  view.retry = "\"><a href='#play'>x</a>";
  view.seconds = "3";
  view.language = "en\" onload=\"x";
  const std::string html = FillOfflinePage(
      "<html lang=\"{{lang}}\"><h1>{{headline}}</h1><p>{{hint}}</p><span>{{seconds}}</span>"
      "<a title='{{retry}}'>{{retry}}</a>{{unknown}}{{open",
      view);
  EXPECT_EQ(html,
            "<html lang=\"en&quot; onload=&quot;x\"><h1>&lt;script&gt;location=&#39;#play&#39;&lt;/script&gt;</h1>"
            "<p>a &amp; b</p><span>3</span>"
            "<a title='&quot;&gt;&lt;a href=&#39;#play&#39;&gt;x&lt;/a&gt;'>&quot;&gt;&lt;a href=&#39;#play&#39;&gt;x"
            "&lt;/a&gt;</a>{{open");
}

}  // namespace
}  // namespace kilnar
