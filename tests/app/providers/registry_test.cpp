#include "app/providers/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/error.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace app::providers {
namespace {

using testsupport::ScopedEnv;

const char* const kMissingMessage =
    "AI 模型还没配置好：未找到模型注册表（~/.ombrix/models.json）。请在 Ombrix "
    "的模型设置里添加模型后重试。";
const char* const kNoUsableMessage =
    "AI 模型还没配置好：注册表里没有可用的文本模型。请在 Ombrix 的模型设置里检查。";

// A registry file in a fresh folder, selected through OMBRIX_MODELS_FILE.
class RegistryTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), 0644);
  }
  testsupport::TempDir dir_;
  std::string path_ = dir_.path() + "/models.json";
  ScopedEnv env_{MODELS_FILE_ENV, path_};
};

TEST_F(RegistryTest, ModelsFileFollowsEnvironmentElseHome) {
  EXPECT_EQ(models_file(), path_);
  ScopedEnv no_override(MODELS_FILE_ENV, std::nullopt);
  ScopedEnv home("HOME", dir_.path());
  EXPECT_EQ(models_file(), std::filesystem::path(dir_.path()) / ".ombrix" / "models.json");
}

TEST_F(RegistryTest, EveryProblemReadsAsEmpty) {
  EXPECT_TRUE(load_registry().empty()) << "missing file";
  write(R"({"models": [{"id": "a", "url": "https://x"}]})");
  EXPECT_TRUE(load_registry().empty()) << "object, not array";
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "owner-only on every load, whatever the content";
  write("[{\"id\": ");
  EXPECT_TRUE(load_registry().empty()) << "truncated JSON";
  std::filesystem::create_directory(dir_.path() + "/dir.json");
  ScopedEnv dir_path(MODELS_FILE_ENV, dir_.path() + "/dir.json");
  EXPECT_TRUE(load_registry().empty()) << "a folder";
}

TEST_F(RegistryTest, LoadReturnsArrayAndMakesFileOwnerOnly) {
  write(R"([{"id": "a", "url": "https://x", "apiKey": "k"}])");
  auto registry = load_registry();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0]["id"], "a");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(RegistryTest, ReadDocumentTellsMissingFromBroken) {
  EXPECT_FALSE(read_registry_document().has_value());
  write("not json");
  EXPECT_THROW(read_registry_document(), AppError);
  write(R"({"models": []})");
  EXPECT_TRUE(read_registry_document()->is_object());
}

struct ResolveCase {
  const char* name;
  const char* registry;
  const char* prefer;
  const char* expected;  // nullptr: nothing
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

class ResolveLlmTest : public RegistryTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveLlmTest, PicksByPreference) {
  const auto& c = GetParam();
  write(c.registry);
  auto provider = resolve_llm(c.prefer);
  if (!c.expected) {
    EXPECT_FALSE(provider.has_value());
  } else {
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->id, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLlmTest,
    ::testing::Values(
        ResolveCase{
            "preferred_list_beats_file_order",
            R"([{"id":"a","url":"https://a"},{"id":"deepseek-flash-free","url":"https://d"}])", "",
            "deepseek-flash-free"},
        ResolveCase{
            "explicit_preference_wins",
            R"([{"id":"a","url":"https://a"},{"id":"deepseek-flash-free","url":"https://d"}])", "a",
            "a"},
        ResolveCase{"preference_without_url_is_ignored",
                    R"([{"id":"a"},{"id":"b","url":"https://b"}])", "a", "b"},
        ResolveCase{
            "preferred_ids_in_their_order",
            R"([{"id":"deepseek-flash-free","url":"u"},{"id":"mimo-v2.6-flash","url":"u"}])", "",
            "mimo-v2.6-flash"},
        ResolveCase{"blank_url_is_not_usable", R"([{"id":"a","url":"   "},{"id":"b","url":"x"}])",
                    "", "b"},
        ResolveCase{"non_objects_are_skipped", R"([1, "x", {"id":"c","url":"x"}])", "", "c"},
        ResolveCase{"no_usable_entry", R"([{"id":"a"},{"id":"b","url":""}])", "", nullptr},
        ResolveCase{"empty_array", "[]", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ProviderRecordFromEntry) {
  write(R"([{"id":"m1","url":"  https://api.example/v1  ","apiKey":"  sk-1  "},
            {"id":"m2","name":"Second","url":"https://b","apiKey":"   "}])");
  auto first = resolve_llm("m1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display_name, "m1");
  EXPECT_EQ(first->model, "m1");
  EXPECT_EQ(first->base_url, "https://api.example/v1");
  EXPECT_EQ(first->api_key, "sk-1");
  EXPECT_EQ(first->kind, "llm");
  EXPECT_FALSE(first->local);
  auto second = resolve_llm("m2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display_name, "Second");
  EXPECT_FALSE(second->api_key.has_value());
}

TEST_F(RegistryTest, ConfigurationMessages) {
  EXPECT_EQ(configuration_error("llm"), kMissingMessage);
  write("{}");
  EXPECT_EQ(configuration_error("llm"), kMissingMessage);
  write("[]");
  EXPECT_EQ(configuration_error("llm"), kMissingMessage);
  write(R"([{"id":"a"},{"id":"b","url":" "}])");
  EXPECT_EQ(configuration_error("llm"), kNoUsableMessage);
  write(R"([{"id":"a","url":"https://a"}])");
  EXPECT_EQ(configuration_error("llm"), std::nullopt);
  write("[]");
  EXPECT_EQ(configuration_error("image"), std::nullopt);
}

TEST(RedactKey, ShowsEndsOnlyOfLongKeys) {
  struct Case {
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "(未配置)"},
      {"", "(未配置)"},
      {"abcdefgh", "***"},
      {"abcdefghi", "***"},  // 3 + 4 of 9 would show nearly all of it
      {"abcdefghijklmno", "***"},
      {"abcdefghijklmnop", "abc***mnop"},
      {"sk-1234567890abcdefXYZ", "sk-***fXYZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_key(c.key), c.expected) << c.key.value_or("<none>");
}

TEST(ResolveImageModel, ExplicitThenEnvironmentThenDefault) {
  ScopedEnv env(IMAGE_MODEL_ENV, "  env-model  ");
  EXPECT_EQ(resolve_image_model(" given "), "given");
  EXPECT_EQ(resolve_image_model(""), "env-model");
  ScopedEnv blank(IMAGE_MODEL_ENV, "  ");
  EXPECT_EQ(resolve_image_model(""), "gpt-image-2.5-vantor");
  ScopedEnv unset(IMAGE_MODEL_ENV, std::nullopt);
  EXPECT_EQ(resolve_image_model(), "gpt-image-2.5-vantor");
}

}  // namespace
}  // namespace app::providers
