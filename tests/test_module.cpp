// The module as the host sees it: load and unload lines, API version, locale lookup, the
// logging prefix, and the plug-in's configuration flags.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <obs-module.h>

#include "obs_host.h"
#include "host/obs-config-utils.h"
#include "base/plugin-support.h"

using sorrelcut::test::Host;
using sorrelcut::test::HostOptions;
using sorrelcut::test::log;

extern "C" {
// C linkage keeps these names unmangled, which is also why the version test below can look one of
// them up by its plain name with dlsym.
void obs_module_set_pointer(obs_module_t *module);
uint32_t obs_module_ver(void);
bool obs_module_get_string(const char *key, const char **out);
void obs_module_set_locale(const char *locale);
void obs_module_free_locale(void);
}

namespace fs = std::filesystem;

namespace {

// Reads the whole file in one insertion of its stream buffer. A file that cannot be opened yields
// an empty string, the same as an empty file, so a caller that cares has to check for existence
// itself.
std::string readFile(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A data folder with two locales: "de-DE" translates only one of the two keys.
struct LocaleFolder {
  // The process id keeps test processes that run side by side out of each other's folder. Two of
  // these objects alive in one process would share it, and the first destroyed would delete it for
  // both.
  fs::path root = fs::temp_directory_path() / ("sorrelcut-locale-" + std::to_string(getpid()));
  LocaleFolder() {
    fs::create_directories(root / "locale");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(root / "locale" / "en-US.ini") << "Greeting=\"Hello\"\nFarewell=\"Goodbye\"\n";
    std::ofstream(root / "locale" / "de-DE.ini") << "Greeting=\"Hallo\"\n";
  }
  ~LocaleFolder() { fs::remove_all(root); }
};

// For tests that call obs_log directly and need no plug-in loaded.
HostOptions withoutPlugin() {
  HostOptions options;
  options.loadPlugin = false;
  return options;
}

} // namespace

TEST(Module, LoadLogsVersionAndUnloadLogsOnce) {
  {
    // The host lives in an inner scope because its destruction is what unloads the plug-in: the
    // unload line must count 0 inside the braces and 1 after them.
    Host host;
    EXPECT_EQ(log().count("Plugin loaded successfully (version 0.1.0)"), 1);
    EXPECT_STREQ(obs_get_module_description(host.module()),
                 "Sorrelcut: remove, blur or focal-blur the background behind a person, and "
                 "brighten low-light video");
    EXPECT_EQ(log().count("plugin unloaded"), 0);
  }
  EXPECT_EQ(log().count("plugin unloaded"), 1);
}

TEST(Module, ReportsTheApiVersionOfItsHeaders) {
  // RTLD_NOW resolves every function at load, so a missing one fails here with dlerror's text and
  // not at a later call.
  void *library = dlopen(sorrelcut::test::builtPluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto version = reinterpret_cast<uint32_t (*)()>(dlsym(library, "obs_module_ver"));
  ASSERT_NE(version, nullptr);
  // The macro is expanded when this test is compiled, the function's value when the plug-in was;
  // equality shows that both used the same API version.
  EXPECT_EQ(version(), static_cast<uint32_t>(LIBOBS_API_VER));
  dlclose(library);
}

TEST(Module, LocaleFallsBackToEnglishAndToTheKey) {
  // Declared before the host so that it is destroyed after it: the locale files exist for as long
  // as the host may read them.
  LocaleFolder folder;
  HostOptions options;
  options.dataPath = folder.root.string();
  Host host(options);
  obs_module_set_pointer(host.module());

  obs_module_set_locale("de-DE");
  // The three lookups take the three steps in turn: "Greeting" is in de-DE, "Farewell" only in
  // en-US, and "NoSuchKey" in neither, so the key itself comes back.
  EXPECT_STREQ(obs_module_text("Greeting"), "Hallo");
  EXPECT_STREQ(obs_module_text("Farewell"), "Goodbye");
  EXPECT_STREQ(obs_module_text("NoSuchKey"), "NoSuchKey");
  const char *out = nullptr;
  // Unlike obs_module_text, this call tells a missing text from a found one through its result.
  EXPECT_FALSE(obs_module_get_string("NoSuchKey", &out));
  EXPECT_TRUE(obs_module_get_string("Farewell", &out));
  EXPECT_STREQ(out, "Goodbye");

  // A locale without a file of its own still has the default's texts.
  obs_module_set_locale("xx-XX");
  EXPECT_STREQ(obs_module_text("Greeting"), "Hello");

  // Replacing the table twice must release the earlier tables (the sanitizer build checks).
  obs_module_set_locale("en-US");
  EXPECT_STREQ(obs_module_text("Greeting"), "Hello");

  obs_module_free_locale();
  // With the tables freed even the English text is gone, so the lookup ends at the key.
  EXPECT_STREQ(obs_module_text("Greeting"), "Greeting");
  EXPECT_FALSE(obs_module_get_string("Greeting", &out));
}

TEST(Logging, PrefixesEveryLineAndExpandsPlaceholdersOnce) {
  Host host(withoutPlugin());
  // Drops what the host logged while starting, so that the line count and the indexes below cover
  // the calls of this test alone.
  log().clear();
  obs_log(LOG_INFO, "plugin unloaded");
  obs_log(LOG_WARNING, "Latest release is %s", "1.0%s%d");
  obs_log(LOG_ERROR, "Model %s input %d: name %s", "models/x.onnx", 3, "src");
  obs_log(LOG_INFO, "%s", "");

  const auto lines = log().lines();
  // Must stop the test on a mismatch: the loop runs to lines.size() and would read past the four
  // expected entries if there were more lines.
  ASSERT_EQ(lines.size(), 4u);
  const std::pair<int, std::string> expected[] = {
      {LOG_INFO, "[obs-sorrelcut] plugin unloaded"},
      // the argument is inserted as text: its own "%s" is not expanded again
      {LOG_WARNING, "[obs-sorrelcut] Latest release is 1.0%s%d"},
      {LOG_ERROR, "[obs-sorrelcut] Model models/x.onnx input 3: name src"},
      {LOG_INFO, "[obs-sorrelcut] "},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].first) << i;
    EXPECT_EQ(lines[i].text, expected[i].second) << i;
  }
}

TEST(Logging, EmptyFormatIsThePrefixAlone) {
  Host host(withoutPlugin());
  log().clear();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // Here the format itself is empty, while the previous test passes an empty argument to "%s";
  // both must leave the prefix with its trailing space.
  obs_log(LOG_INFO, "");
#pragma GCC diagnostic pop
  ASSERT_EQ(log().lines().size(), 1u);
  EXPECT_EQ(log().lines()[0].text, "[obs-sorrelcut] ");
}

class ConfigFlags : public ::testing::Test {
protected:
  ConfigFlags() {
    // The plug-in loads with the update check off (no network); the folder is removed
    // afterwards, so each case starts like a first run.
    fs::remove_all(host.moduleConfigDir());
    obs_module_set_pointer(host.module());
    log().clear();
  }
  // Carries no trailing separator, and the tests that use parent_path() rely on that: for "a/b/"
  // it would return "a/b", the folder itself, and not "a".
  fs::path folder() const { return host.moduleConfigDir(); }
  fs::path file() const { return folder() / "config.ini"; }
  Host host;
};

TEST_F(ConfigFlags, FirstRunCreatesTheFolderThenTheFile) {
  ASSERT_FALSE(fs::exists(folder()));

  bool value = false;
  // The read reports failure yet still delivers the default: value starts false and the default is
  // true, so the true checked next must have been written by the call. The same call creates the
  // folder, but not the file.
  EXPECT_EQ(getFlagFromConfig("check_for_updates", &value, true), OBS_SORRELCUT_CONFIG_FAIL);
  EXPECT_TRUE(value);
  EXPECT_TRUE(fs::is_directory(folder()));
  // the host gives the folder with a trailing separator
  EXPECT_EQ(log().count("Config folder does not exist, creating: " + folder().string() + "/"), 1);
  // No file yet is no failure: nothing is said until it is created, in one line.
  EXPECT_EQ(log().countStartingWith("Failed to "), 0);

  EXPECT_EQ(setFlagInConfig("check_for_updates", true), OBS_SORRELCUT_CONFIG_SUCCESS);
  EXPECT_EQ(log().count("Config file does not exist, creating: " + file().string()), 1);
  EXPECT_EQ(log().countStartingWith("Failed to "), 0);
  const std::string text = readFile(file());
  EXPECT_NE(text.find("[config]"), std::string::npos) << text;
  EXPECT_NE(text.find("check_for_updates=true"), std::string::npos) << text;

  // Both the start value and the default are now false, so true can only come from the file.
  value = false;
  EXPECT_EQ(getFlagFromConfig("check_for_updates", &value, false), OBS_SORRELCUT_CONFIG_SUCCESS);
  EXPECT_TRUE(value);
}

TEST_F(ConfigFlags, StoredValuesAndAbsentKeys) {
  fs::create_directories(folder());
  std::ofstream(file()) << "[config]\ncheck_for_updates=false\nother=true\n";

  struct Case {
    const char *name;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {"check_for_updates", true, false},
      {"other", false, true},
      {"absent_key", true, false}, // an absent key reads false, not the default
  };
  for (const auto &c : cases) {
    // Starting from the opposite of the expected value proves that the call writes its output. For
    // "absent_key" value starts true, the default is true too, and the result must still be false.
    bool value = !c.expected;
    EXPECT_EQ(getFlagFromConfig(c.name, &value, c.defaultValue), OBS_SORRELCUT_CONFIG_SUCCESS)
        << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }

  EXPECT_EQ(setFlagInConfig("check_for_updates", true), OBS_SORRELCUT_CONFIG_SUCCESS);
  bool value = false;
  getFlagFromConfig("check_for_updates", &value, false);
  EXPECT_TRUE(value);
  // The value is still true from the read before, but a lost key would show: an absent key is read
  // as false.
  getFlagFromConfig("other", &value, false);
  EXPECT_TRUE(value) << "writing one flag keeps the others";
}

TEST_F(ConfigFlags, FolderPathThatIsAPlainFileFailsCleanly) {
  // Only the parent is made as a folder, so that a plain file can take the configuration folder's
  // own name.
  fs::create_directories(folder().parent_path());
  std::ofstream(folder()) << "not a folder";

  bool value = false;
  EXPECT_EQ(getFlagFromConfig("check_for_updates", &value, true), OBS_SORRELCUT_CONFIG_FAIL);
  EXPECT_TRUE(value);
  EXPECT_EQ(setFlagInConfig("check_for_updates", true), OBS_SORRELCUT_CONFIG_FAIL);
  // The path exists, so no attempt to create it is announced. The two open failures counted next
  // are one from the read and one from the write.
  EXPECT_EQ(log().countStartingWith("Config folder does not exist"), 0);
  EXPECT_EQ(log().countStartingWith("Failed to open config file "), 2);
  EXPECT_TRUE(fs::is_regular_file(folder())) << "the file is left as it was";
}

TEST_F(ConfigFlags, FolderBelowAPlainFileIsReportedNotThrown) {
  // The parent of the configuration folder is a plain file, so the folder can be neither
  // tested nor created: the error is logged and the open reports the failure.
  fs::remove_all(folder().parent_path());
  std::ofstream(folder().parent_path()) << "not a folder";

  bool value = false;
  EXPECT_NO_THROW(getFlagFromConfig("check_for_updates", &value, true));
  EXPECT_TRUE(value);
  EXPECT_EQ(log().countStartingWith("Failed to open config file "), 1);
  fs::remove(folder().parent_path());
}

TEST_F(ConfigFlags, WritingReplacesTheFileWhereItLiesAndKeepsItsPermissions) {
  // config.ini is a link to a private file elsewhere, as a user who keeps it elsewhere has it.
  const fs::path elsewhere = folder() / "kept" / "flags.ini";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "[config]\ncheck_for_updates=false\nother=true\n";
  // Narrower than what a new file usually gets (0644 under the common umask 022), so a file
  // recreated with default permissions would be noticed below.
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(elsewhere, file());

  EXPECT_EQ(setFlagInConfig("check_for_updates", true), OBS_SORRELCUT_CONFIG_SUCCESS);
  // Renaming a new file onto config.ini would have replaced the link with a regular file and left
  // the linked one unchanged.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = readFile(elsewhere);
  EXPECT_NE(text.find("check_for_updates=true"), std::string::npos) << text;
  EXPECT_NE(text.find("other=true"), std::string::npos) << text;
  // Looks for leftovers of the write in both folders, beside the link and beside its target. The
  // only folder, "kept", has no extension and both expected files end in .ini, so a temporary file
  // with another ending fails the check.
  for (const fs::path &dir : {folder(), elsewhere.parent_path()})
    for (const auto &entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".ini")
          << "left behind: " << entry.path();
  EXPECT_TRUE(log().pluginLines().empty());
}

TEST_F(ConfigFlags, FileContentsAsTheHostReadsThem) {
  struct Case {
    const char *name;
    std::string contents;
    int result;
    bool value; // read with the default true
  };
  const std::vector<Case> cases = {
      {"byte order mark", "\xEF\xBB\xBF[config]\ncheck_for_updates=false\n",
       OBS_SORRELCUT_CONFIG_SUCCESS, false},
      {"empty file", "", OBS_SORRELCUT_CONFIG_SUCCESS, false},
      {"just under the size limit",
       "[config]\ncheck_for_updates=false\n;" + std::string(1024 * 1024 - 36, 'x') + "\n",
       OBS_SORRELCUT_CONFIG_SUCCESS, false},
      {"over the size limit",
       "[config]\ncheck_for_updates=false\n;" + std::string(1024 * 1024, 'x') + "\n",
       OBS_SORRELCUT_CONFIG_FAIL, true},
  };
  fs::create_directories(folder());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the counts of 1 below belong to this file alone.
    log().clear();
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.contents;
    bool value = !c.value;
    EXPECT_EQ(getFlagFromConfig("check_for_updates", &value, true), c.result);
    EXPECT_EQ(value, c.value);
    if (c.result == OBS_SORRELCUT_CONFIG_FAIL) {
      // The write has to refuse as well: it keeps the other flags of the file, which it cannot do
      // for contents it has not read. Each call logs its own wording, "open" for the read and
      // "write" for the write.
      EXPECT_EQ(setFlagInConfig("check_for_updates", true), OBS_SORRELCUT_CONFIG_FAIL);
      const std::string limit = ": larger than 1048576 bytes";
      EXPECT_EQ(log().count("Failed to open config file " + file().string() + limit), 1);
      EXPECT_EQ(log().count("Failed to write config file " + file().string() + limit), 1);
      EXPECT_EQ(readFile(file()), c.contents) << "a file that is not read is not replaced";
    }
  }
}
