// The choice of the language, the catalogue reader and Tr().

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/deployment.h"
#include "app/language.h"
#include "app/message_catalogue.h"
#include "app/player_texts.h"
#include "page/page_commands.h"
#include "settings/game_settings.h"
#include "update/status_texts.h"

namespace kilnar {
namespace {

using Env = LanguageEnv;

struct ChoiceCase {
  const char* name;
  Env env;
  Language expected;
};

TEST(ChooseLanguage, FollowsKilnarLangThenThePosixOrder) {
  const auto R = Language::Russian;
  const auto E = Language::English;
  const ChoiceCase cases[] = {
      {"nothing set", {}, R},
      {"KILNAR_LANG en", {.kilnarLang = "en"}, E},
      {"KILNAR_LANG ru beats an English locale", {.kilnarLang = "ru", .language = "en", .lang = "en_US.UTF-8"}, R},
      {"KILNAR_LANG en beats a Russian locale", {.kilnarLang = "en", .lcAll = "ru_RU.UTF-8"}, E},
      {"KILNAR_LANG of another form is ignored", {.kilnarLang = "EN", .lang = "ru_RU.UTF-8"}, R},
      {"KILNAR_LANG en_US is ignored", {.kilnarLang = "en_US", .lang = "C"}, R},
      {"KILNAR_LANG empty is ignored", {.kilnarLang = "", .lang = "en_GB.UTF-8"}, E},
      {"LANGUAGE first entry of ours wins", {.language = "en_GB:ru", .lang = "ru_RU.UTF-8"}, E},
      {"LANGUAGE skips other languages", {.language = "de:fr:ru:en", .lang = "en_US.UTF-8"}, R},
      {"LANGUAGE with none of ours falls through", {.language = "de_DE:fr", .lang = "en_US.UTF-8"}, E},
      {"LANGUAGE under the C locale still counts", {.language = "en", .lcAll = "C"}, E},
      {"LANGUAGE empty entries", {.language = "::en::", .lang = "C"}, E},
      {"LANGUAGE empty falls through", {.language = "", .lang = "en_US.UTF-8"}, E},
      {"LC_ALL wins over LANG", {.lcAll = "ru_RU.UTF-8", .lang = "en_US.UTF-8"}, R},
      {"LC_ALL English", {.lcAll = "en_US.UTF-8", .lang = "ru_RU.UTF-8"}, E},
      {"LC_ALL empty does not decide", {.lcAll = "", .lcMessages = "en_AU", .lang = "ru_RU"}, E},
      {"LC_MESSAGES wins over LANG", {.lcMessages = "ru_UA.UTF-8", .lang = "en_US.UTF-8"}, R},
      {"LANG English", {.lang = "en_US.UTF-8"}, E},
      {"LANG English with a modifier", {.lang = "en@quot"}, E},
      {"LANG bare en", {.lang = "en"}, E},
      {"LANG C is Russian", {.lang = "C"}, R},
      {"LANG POSIX is Russian", {.lang = "POSIX"}, R},
      {"LANG C.UTF-8 is Russian", {.lang = "C.UTF-8"}, R},
      {"another language is Russian", {.lang = "de_DE.UTF-8"}, R},
      {"the first set locale decides, not the first English", {.lcAll = "fr_FR", .lang = "en_US"}, R},
      {"a name only starting like English", {.lang = "eng"}, R},
      {"Esperanto is not English", {.lang = "eo"}, R},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseLanguage(c.env), c.expected) << c.name;
}

TEST(Fill, ReplacesMarksOnceAndLeavesTheRest) {
  EXPECT_EQ(Fill("Ошибка v.%N: %K", {{"%N", "1.2"}, {"%K", "3"}}), "Ошибка v.1.2: 3");
  // A value is never searched for marks.
  EXPECT_EQ(Fill("%N and %K", {{"%N", "%K"}, {"%K", "x"}}), "%K and x");
  EXPECT_EQ(Fill("100% %Z", {{"%N", "1"}}), "100% %Z");
  EXPECT_EQ(Fill("end %", {{"%N", "1"}}), "end %");
}

// Builds a .mo file from its entries, sorted as msgfmt sorts them, in either
// byte order.
std::string MakeMo(std::vector<std::pair<std::string, std::string>> entries, bool bigEndian = false) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  auto word = [&](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(bigEndian ? (w >> (24 - 8 * i)) : (w >> (8 * i)));
  };
  const auto n = static_cast<std::uint32_t>(entries.size());
  const std::uint32_t originals = 28, translations = originals + 8 * n;
  std::uint32_t strings = translations + 8 * n;
  word(0x950412de);
  word(0);
  word(n);
  word(originals);
  word(translations);
  word(0);
  word(0);
  std::string pool;
  std::vector<std::uint32_t> ids, strs;
  for (const auto& e : entries) {
    ids.push_back(strings + static_cast<std::uint32_t>(pool.size()));
    pool += e.first;
    pool += '\0';
  }
  for (const auto& e : entries) {
    strs.push_back(strings + static_cast<std::uint32_t>(pool.size()));
    pool += e.second;
    pool += '\0';
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    word(static_cast<std::uint32_t>(entries[i].first.size()));
    word(ids[i]);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    word(static_cast<std::uint32_t>(entries[i].second.size()));
    word(strs[i]);
  }
  return out + pool;
}

const std::pair<std::string, std::string> kHeader{"", "Content-Type: text/plain; charset=UTF-8\n"};

TEST(MessageCatalogue, ReadsEitherByteOrder) {
  for (const bool big : {false, true}) {
    const auto parsed = MessageCatalogue::Parse(MakeMo({kHeader, {"Играть", "Play"}}, big));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->Find("Играть"), "Play");
    EXPECT_FALSE(parsed->Find("Выход"));
  }
}

TEST(MessageCatalogue, DropsEntriesItCannotUse) {
  const auto parsed = MessageCatalogue::Parse(MakeMo({
      kHeader,
      {"Версия %N", "Version"},                   // the figure would be lost
      {"Файлов: %K", "Files: %K %K"},             // a figure twice
      {"Готово", ""},                             // empty
      {std::string("Один\0Много", sizeof("Один\0Много") - 1), "One"},  // a plural entry
      {"меню\4Выход", "Quit"},                    // a context
      {"Плохо", std::string("B\xff" "d")},        // not UTF-8
      {"Хорошо %N", "Good %N"},
  }));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_FALSE(parsed->Find("Версия %N"));
  EXPECT_FALSE(parsed->Find("Файлов: %K"));
  EXPECT_FALSE(parsed->Find("Готово"));
  EXPECT_FALSE(parsed->Find("Выход"));
  EXPECT_FALSE(parsed->Find("Плохо"));
  EXPECT_EQ(parsed->Find("Хорошо %N"), "Good %N");
  EXPECT_EQ(parsed->size(), 1u);
}

std::string WithWord(std::string mo, std::size_t at, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) mo[at + i] = static_cast<char>(w >> (8 * i));
  return mo;
}

TEST(MessageCatalogue, RefusesFilesOutOfForm) {
  const std::string good = MakeMo({kHeader, {"Играть", "Play"}});
  std::string noNul = good;
  noNul.back() = 'x';  // the last string's NUL
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three bytes", good.substr(0, 3)},
      {"no magic", "\x01\x02\x03\x04" + good.substr(4)},
      {"header cut short", good.substr(0, 16)},
      {"unknown major revision", WithWord(good, 4, 0x00020000)},
      {"a count the file cannot hold", WithWord(good, 8, 0x20000000)},
      {"the largest count", WithWord(good, 8, 0xffffffff)},
      {"originals table past the end", WithWord(good, 12, 0xfffffff0)},
      {"translations table past the end", WithWord(good, 16, static_cast<std::uint32_t>(good.size()))},
      {"a string offset past the end", WithWord(good, 28 + 4, 0xfffffffc)},
      {"a string length past the end", WithWord(good, 28 + 8, 0xffffffff)},
      {"a string without its NUL", noNul},
      {"no charset", MakeMo({{"", "Language: en\n"}, {"Играть", "Play"}})},
      {"another charset", MakeMo({{"", "Content-Type: text/plain; charset=KOI8-R\n"}, {"Играть", "Play"}})},
      {"no header", MakeMo({{"Играть", "Play"}})},
      {"too large", good + std::string(kMaxCatalogueBytes, '\0')},
  };
  for (const auto& c : cases) EXPECT_FALSE(MessageCatalogue::Parse(c.bytes)) << c.name;
}

// A catalogue whose entries all point into one long string, each at the
// next byte: small on disk, but every entry names its own long text.
std::string OverlappingMo(std::uint32_t entries, std::uint32_t length) {
  const std::string header = kHeader.second;
  std::string out;
  auto word = [&](std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
  };
  const std::uint32_t n = entries + 1;
  const std::uint32_t originals = 28, translations = originals + 8 * n, strings = translations + 8 * n;
  const std::uint32_t headerAt = strings + 1, longAt = headerAt + static_cast<std::uint32_t>(header.size()) + 1;
  for (std::uint32_t w : {0x950412deu, 0u, n, originals, translations, 0u, 0u}) word(w);
  word(0);
  word(strings);  // "": the header's entry
  for (std::uint32_t i = 0; i < entries; ++i) {
    word(length - i);
    word(longAt + i);
  }
  word(static_cast<std::uint32_t>(header.size()));
  word(headerAt);
  for (std::uint32_t i = 0; i < entries; ++i) {
    word(length);
    word(longAt);
  }
  return out + '\0' + header + '\0' + std::string(length, 'a') + '\0';
}

TEST(MessageCatalogue, RefusesEntriesThatReadOneStringAgainAndAgain) {
  // 2,000 entries over one 4,000-byte string: 16 MB of texts from a 36 KB file.
  const std::string mo = OverlappingMo(2000, 4000);
  ASSERT_LT(mo.size(), 40'000u);
  EXPECT_FALSE(MessageCatalogue::Parse(mo));
  // The same form, with strings that together fit the file, is read.
  const auto few = MessageCatalogue::Parse(OverlappingMo(2, 10));
  ASSERT_TRUE(few) << few.error().message;
  EXPECT_EQ(few->size(), 2u);
}

std::filesystem::path BuiltEnglishCatalogue() { return CataloguePath(Language::English); }

TEST(MessageCatalogue, EveryCutOfTheBuiltCatalogueReadsOrIsRefused) {
  std::ifstream in(BuiltEnglishCatalogue(), std::ios::binary);
  ASSERT_TRUE(in) << BuiltEnglishCatalogue();
  const std::string mo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto whole = MessageCatalogue::Parse(mo);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_GT(whole->size(), 0u);
  // Cut short anywhere, or one byte flipped, it never reads out of bounds
  // (the sanitizer runs watch that) and never gives a partial catalogue
  // that claims to be whole: a cut before the strings' end is refused.
  for (std::size_t n = 0; n < mo.size(); ++n) EXPECT_FALSE(MessageCatalogue::Parse(mo.substr(0, n))) << n;
  for (std::size_t at = 0; at < std::min<std::size_t>(mo.size(), 4096); ++at) {
    std::string flipped = mo;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    (void)MessageCatalogue::Parse(flipped);
  }
}

TEST(MessageCatalogue, LoadRefusesWhatIsNotARegularFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("kilnar-mo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(MessageCatalogue::Load((dir / "missing.mo").string()));
  EXPECT_FALSE(MessageCatalogue::Load(dir.string()));
  const auto fifo = dir / "fifo.mo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(MessageCatalogue::Load(fifo.string()));  // and does not block on it
  std::filesystem::remove_all(dir);
}

TEST(Tr, AnswersInTheChosenLanguage) {
  ASSERT_TRUE(UseLanguage(Language::English));
  EXPECT_EQ(CurrentLanguage(), Language::English);
  EXPECT_EQ(Tr(texts::kConnectionError), "Connection error...");
  // A text the catalogue does not have shows as written.
  EXPECT_EQ(Tr("Текст, которого нет в каталоге"), "Текст, которого нет в каталоге");
  ASSERT_TRUE(UseLanguage(Language::Russian));
  EXPECT_EQ(CurrentLanguage(), Language::Russian);
  EXPECT_EQ(Tr(texts::kConnectionError), texts::kConnectionError);
}

TEST(Tr, ComposedTextsFollowTheLanguage) {
  ASSERT_TRUE(UseLanguage(Language::English));
  EXPECT_EQ(texts::Downloading("0.1.0002"), "Downloading update (0.1.0002)");
  EXPECT_EQ(texts::ContentWay(13002342, 325258035), "Partial update: 12.4 MB instead of 310.2 MB");
  EXPECT_EQ(texts::FailureText(texts::UpdateSubject::Archive, ErrorCode::Disk, "0.1.0002"),
            "Write error v.0.1.0002: the game files cannot be written Click \"Check game files\" in the settings.");
  EXPECT_EQ(texts::NoSpace("0.1.0002", 20 * 1048576), "Not enough disk space (0.1.0002): another 20 Mb needed");
  EXPECT_EQ(std::string(TrList(settings_lists::kPreset)), "Custom;Minimum;Medium;High;Maximum");
  ASSERT_TRUE(UseLanguage(Language::Russian));
  EXPECT_EQ(texts::Downloading("0.1.0002"), "Загружается обновление (0.1.0002)");
  EXPECT_EQ(texts::ContentWay(13002342, 325258035), "Обновление по частям: 12,4 МБ вместо 310,2 МБ");
  EXPECT_EQ(texts::NoSpace("0.1.0002", 20 * 1048576), "Недостаточно места на диске (0.1.0002): нужно ещё 20 Mb");
  EXPECT_EQ(TrList(settings_lists::kPreset), settings_lists::kPreset);
}

TEST(PageUrlInLanguage, AddsTheLanguageToTheQueryBeforeTheFragment) {
  const struct {
    const char* name;
    const char* url;
    Language language;
    const char* expected;
  } cases[] = {
      {"Russian adds nothing", "http://w/ThaldrisLoader/loading.html", Language::Russian,
       "http://w/ThaldrisLoader/loading.html"},
      {"a page without a query", "http://w/ThaldrisLoader/loading.html", Language::English,
       "http://w/ThaldrisLoader/loading.html?lang=en"},
      {"after the refresh's keys", "http://w/ThaldrisLoader/index2.html?RUPing=12&account=a&password=p",
       Language::English, "http://w/ThaldrisLoader/index2.html?RUPing=12&account=a&password=p&lang=en"},
      {"before a fragment", "http://w/ThaldrisLoader/index2.html?RUPing=0&outdated=1#top", Language::English,
       "http://w/ThaldrisLoader/index2.html?RUPing=0&outdated=1&lang=en#top"},
      {"a '?' in the fragment is not the query", "http://w/p.html#create?account=x", Language::English,
       "http://w/p.html?lang=en#create?account=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageUrlInLanguage(c.url, c.language), c.expected) << c.name;
}

// The page's own commands read their values from the whole address: the
// language key must not change what they read.
TEST(PageUrlInLanguage, LeavesThePageCommandsAsTheyWere) {
  Deployment d;
  d.webServer = "http://www.thaldris.example";
  const std::string page = PageUrlInLanguage(
      RefreshPageUrl(d.webServer, 12, true, false, "bob", "pw"), Language::English);
  const PageAction login = ClassifyNavigation(page + "#login?newaccount=ann&newpassword=secret&store=1", d);
  EXPECT_EQ(login.command, PageCommand::Login);
  EXPECT_EQ(login.login, "ann");
  EXPECT_EQ(login.password, "secret");
  EXPECT_EQ(login.storePassword, true);
  const PageAction create = ClassifyNavigation(page + "#create?account=carl&", d);
  EXPECT_EQ(create.command, PageCommand::Create);
  EXPECT_EQ(create.login, "carl");
  EXPECT_EQ(ClassifyNavigation(page + "#play", d).command, PageCommand::Play);
}

}  // namespace
}  // namespace kilnar
