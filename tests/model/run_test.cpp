/*
 * Checks how the text of a run file becomes a RunSave, which error a malformed or mistyped input
 * gives, and how the run's id follows from its bytes. kFull and FullRun state the same run as JSON
 * and as a struct, so a case can edit one spot of the text with FullWith and change the one
 * matching field of the struct. The case table and the truncation test send each input through
 * NewRun, which returns a new run, and through NewRunInBuffer, which fills a run that already
 * holds data; both must agree on content and error. The last test feeds NewRun with text from the
 * sample generator.
 */
#include "model/run.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../tools/sample_run.hpp"
#include "model/json_syntax.hpp"

namespace runsift::model {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One run file with every field of the format filled, and what it decodes to.
const std::string kFull =
    R"({"acts":["ACT.SUNKEN_VAULT","ACT.THORN_MARCHES"],"ascension":7,)"
    R"("build_id":"v0.9.3","game_mode":"standard","killed_by_encounter":"ENCOUNTER.ASH_IMPS",)"
    R"("killed_by_event":"EVENT.TOLL_BRIDGE","map_point_history":[[{"map_point_type":"ancient",)"
    R"("player_stats":[{"current_gold":1,"current_hp":2,"damage_taken":3,"gold_gained":4,)"
    R"("gold_lost":5,"gold_spent":6,"gold_stolen":7,"hp_healed":8,"max_hp":9,"max_hp_gained":10,)"
    R"("max_hp_lost":11,"player_id":41000000000000017,)"
    R"("card_choices":[{"card":{"id":"CARD.EMBER_LANCE","current_upgrade_level":1},"was_picked":true}],)"
    R"("ancient_choice":[{"TextKey":"ORVEN.OPTION_1","title":{"key":"ORVEN.T","table":"relics"},)"
    R"("was_chosen":true}],"cards_transformed":[{"final_card":{"floor_added_to_deck":3,"id":"CARD.HUSH"},)"
    R"("original_card":{"floor_added_to_deck":0,"id":"CARD.WARDEN_JAB"}}],)"
    R"("event_choices":[{"title":{"key":"EVENT.PAY","table":"events"}}],)"
    R"("relic_choices":[{"choice":"RELIC.TIN_CROWN","was_picked":true}]}],)"
    R"("rooms":[{"model_id":"ANCIENT.ORVEN","room_type":"ancient","turns_taken":4}]}],[]],)"
    R"("modifiers":[{"id":"MODIFIER.THIN_AIR"}],"platform_type":"desktop",)"
    R"("players":[{"character":"CHARACTER.WARDEN","deck":[{"floor_added_to_deck":2,)"
    R"("id":"CARD.WARDEN_JAB","enchantment":{"amount":2,"id":"ENCHANTMENT.GLEAMING"}}],)"
    R"("id":41000000000000017,"max_potion_slot_count":3,"potions":["POTION.MURK_DRAUGHT"],)"
    R"("relics":[{"floor_added_to_deck":1,"id":"RELIC.SALT_LOCKET"}]}],"run_time":2400,)"
    R"("schema_version":8,"seed":"7KQ2M9XZ1A","start_time":1700000123,"was_abandoned":true,)"
    R"("win":true})";

// Must be kept in step with kFull: a field added to or changed in one needs the same change in the
// other, or every case built on the pair fails. Nested structs are filled by position, so
// reordering their members changes what these lists mean.
RunSave FullRun() {
  PlayerStats stats;
  // The numbers 1 to 11 follow the order of the keys in kFull, and the player id comes last. As no
  // two are equal, a value decoded into its neighbour's slot shows up in the comparison.
  stats.Stat = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 41000000000000017};
  stats.CardChoices = {{{"CARD.EMBER_LANCE", 1}, true}};
  stats.AncientChoice = {{"ORVEN.OPTION_1", {"ORVEN.T", "relics"}, true}};
  stats.CardsTransformed = {{{3, "CARD.HUSH"}, {0, "CARD.WARDEN_JAB"}}};
  stats.EventChoices = {{{"EVENT.PAY", "events"}}};
  stats.RelicChoices = {{"RELIC.TIN_CROWN", true}};
  MapPoint point{"ancient", {stats}, {{"ANCIENT.ORVEN", "ancient", 4}}};

  RunSave run;
  run.Acts = {"ACT.SUNKEN_VAULT", "ACT.THORN_MARCHES"};
  run.Ascension = 7;
  run.BuildID = "v0.9.3";
  run.GameMode = "standard";
  run.KilledByEncounter = "ENCOUNTER.ASH_IMPS";
  run.KilledByEvent = "EVENT.TOLL_BRIDGE";
  // One inner list for each act: the first holds the single point, the second is empty, like the
  // [] that ends the history in kFull.
  run.MapPointHistory = {{point}, {}};
  // Modifiers, like the potions below, are compared as JSON text, which is why the quotes of a
  // string value are part of what is expected.
  run.Modifiers = {{R"({"id":"MODIFIER.THIN_AIR"})"}};
  run.PlatformType = "desktop";
  run.Players = {{"CHARACTER.WARDEN",
                  {{2, "CARD.WARDEN_JAB", {2, "ENCHANTMENT.GLEAMING"}}},
                  41000000000000017,
                  3,
                  {{R"("POTION.MURK_DRAUGHT")"}},
                  {{1, "RELIC.SALT_LOCKET"}}}};
  run.RunTime = 2400;
  run.SchemaVersion = 8;
  run.Seed = "7KQ2M9XZ1A";
  run.StartTime = 1700000123;
  run.WasAbandoned = true;
  run.Win = true;
  return run;
}

// kFull with its one occurrence of `from` replaced by `to`.
std::string FullWith(std::string_view from, std::string_view to) {
  std::string json = kFull;
  const size_t at = json.find(from);
  // These checks do not stop the test, since the ASSERT forms cannot be used in a function that
  // returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would make the edit ambiguous. If the first search failed, at + 1 wraps round
  // to 0 and this search finds nothing either, so just the first check reports.
  EXPECT_EQ(json.find(from, at + 1), std::string::npos) << from;
  // Without this guard, replace would throw std::out_of_range for a text that was not found.
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

// The outer object counts as one level, so depth - 1 arrays go inside it: Nested(3) is
// {"unknown":[[]]}. The depth must be at least 1, as 0 would wrap round to a huge length. The key
// matches no field, so the decoded run stays zero.
std::string Nested(size_t depth) {
  return R"({"unknown":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The outcomes differ in what is left of the run: the cases expect all zero content after a syntax
// error, but after a type fault just the mistyped values are zero and the rest is decoded.
enum class Outcome { kOk, kSyntaxError, kTypeFault };

// The cases fill this by position, and those without a known id leave out the last member, so that
// RunIdOf supplies the expected one.
struct Case {
  const char* name;
  std::string json;
  Outcome outcome;
  std::string message;                // expected within the error, if any
  std::function<RunSave()> expected;  // the decoded content; all zero if empty
  std::string run_id = {};            // the expected RunId if known by heart
};

const RunSave kZero;

// Builds the table at run time because the inputs come from FullWith and Nested. FullWith's own
// checks therefore report inside the test that calls this.
std::vector<Case> Cases() {
  const auto zero = [] { return RunSave{}; };
  const auto full = [] { return FullRun(); };
  return {
      {"empty object", "{}", Outcome::kOk, "", zero, "99914b932bd37a50b983c5e7c90ae93b"},
      {"empty input", "", Outcome::kSyntaxError, "input ended early (after 0 bytes)", zero,
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"null document", " null\n", Outcome::kOk, "", zero},
      {"top-level array", R"([{"win":true}])", Outcome::kTypeFault,
       "type fault: top level: found array, expected object", zero},
      {"top-level string", R"("win")", Outcome::kTypeFault, "found string, expected object", zero},
      {"byte-order mark", "\xEF\xBB\xBF{}", Outcome::kSyntaxError,
       "at byte offset 0: found a byte-order mark", zero},
      {"trailing content", "{} x", Outcome::kSyntaxError,
       "at byte offset 3: found 'x', expected end of input", zero},
      {"missing colon", R"({"win" true})", Outcome::kSyntaxError,
       "at byte offset 7: found 't', expected ':'", zero},
      {"truncated in an object", kFull.substr(0, kFull.find("\"rooms\"")), Outcome::kSyntaxError,
       "input ended early", zero},
      {"every field", kFull, Outcome::kOk, "", full},
      {"string ascension", FullWith(R"("ascension":7)", R"("ascension":"7")"), Outcome::kTypeFault,
       "type fault: ascension: found string, expected integer",
       [] {
         // A number in quotes is not converted, even where its digits would fit. The field stays 0
         // and every other field keeps its value from the full run.
         RunSave r = FullRun();
         r.Ascension = 0;
         return r;
       }},
      {"start time with exponent", FullWith("1700000123", "1.7e9"), Outcome::kTypeFault,
       "start_time: found number with a fraction or exponent, expected integer",
       [] {
         // 1.7e9 is a whole number in value, yet it is refused for the way it is written.
         RunSave r = FullRun();
         r.StartTime = 0;
         return r;
       }},
      {"player id as string",
       FullWith(R"("id":41000000000000017,)", R"("id":"41000000000000017",)"), Outcome::kTypeFault,
       "players.id: found string, expected integer",
       [] {
         // The text searched for starts at the quote before id, so the player_id with the same
         // number in the history is not matched and keeps its value.
         RunSave r = FullRun();
         r.Players[0].ID = 0;
         return r;
       }},
      {"numeric seed", FullWith(R"("7KQ2M9XZ1A")", "42"), Outcome::kTypeFault,
       "seed: found number, expected string",
       [] {
         RunSave r = FullRun();
         r.Seed.clear();
         return r;
       }},
      {"nested fault path",
       FullWith(R"("current_upgrade_level":1)", R"("current_upgrade_level":[])"),
       Outcome::kTypeFault,
       "map_point_history.player_stats.card_choices.card.current_upgrade_level: found array",
       [] {
         // The fault path joins the keys with dots and gives no list positions, so the indexes 0
         // used here do not appear in the message.
         RunSave r = FullRun();
         r.MapPointHistory[0][0].PlayerStats[0].CardChoices[0].Card.CurrentUpgradeLevel = 0;
         return r;
       }},
      {"first fault in document order", R"({"win":"yes","players":[{"id":"x"}],"ascension":{}})",
       Outcome::kTypeFault, "win: found string, expected boolean",
       [] {
         // All three keys hold a wrong type, but just the first in the text is reported. Decoding
         // still goes on after it: the list gets its one player, whose id stays 0.
         RunSave r;
         r.Players.resize(1);
         return r;
       }},
      {"keys differing in case", R"({"WIN":true,"Ascension":3,"\u212Ailled_by_event":"E"})",
       Outcome::kOk, "",
       [] {
         RunSave r;
         r.Win = true;
         r.Ascension = 3;
         r.KilledByEvent = "E";
         return r;
       }},
      {"lower-case textkey", FullWith("TextKey", "textkey"), Outcome::kOk, "", full},
      {"text_key is another key", FullWith("TextKey", "text_key"), Outcome::kOk, "",
       [] {
         // The choice itself is still in the list; just its TextKey is empty, as an underscore is
         // not ignored the way case is.
         RunSave r = FullRun();
         r.MapPointHistory[0][0].PlayerStats[0].AncientChoice[0].TextKey.clear();
         return r;
       }},
      {"unknown keys at any depth",
       R"({"unknown":{"win":false,"x":[1,{"y":null}]},"players":[{"id":5,"extra":[[{}]]}],"win":true})",
       Outcome::kOk, "",
       [] {
         // The win inside the unknown object must not reach the run's own field, and the empty
         // nested lists under extra must not disturb the player around them.
         RunSave r;
         r.Players.resize(1);
         r.Players[0].ID = 5;
         r.Win = true;
         return r;
       }},
      {"nulls leave zero values",
       R"({"acts":null,"ascension":null,"seed":null,"players":[null,{"id":1}],)"
       R"("map_point_history":[null,[null]],"modifiers":[null]})",
       Outcome::kOk, "",
       [] {
         // A null inside a list still takes a place: two players, the first all zero, and a
         // history of one empty act and one act with a zero point. An untyped modifier keeps null
         // as its text.
         RunSave r;
         r.Players.resize(2);
         r.Players[1].ID = 1;
         r.MapPointHistory = {{}, {MapPoint{}}};
         r.Modifiers = {{"null"}};
         return r;
       }},
      {"wrong element keeps its position", R"({"acts":["A",5,"C"]})", Outcome::kTypeFault,
       "acts: found number, expected string",
       [] {
         // The 5 becomes an empty string instead of being dropped, so "C" stays at index 2.
         RunSave r;
         r.Acts = {"A", "", "C"};
         return r;
       }},
      {"object for a list", R"({"players":{"id":1},"win":true})", Outcome::kTypeFault,
       "players: found object, expected array",
       [] {
         RunSave r;
         r.Win = true;
         return r;
       }},
      {"string for a truth value", R"({"win":"true"})", Outcome::kTypeFault,
       "win: found string, expected boolean", zero},
      {"64-bit limits", R"({"ascension":9223372036854775807,"run_time":-9223372036854775808})",
       Outcome::kOk, "",
       [] {
         RunSave r;
         r.Ascension = INT64_MAX;
         r.RunTime = INT64_MIN;
         return r;
       }},
      {"just beyond the signed range", R"({"ascension":9223372036854775808,"win":true})",
       Outcome::kTypeFault, "ascension: found number beyond the 64-bit range",
       [] {
         // The number is 2^63, one more than INT64_MAX. It is neither wrapped nor clamped, and the
         // field stays 0.
         RunSave r;
         r.Win = true;
         return r;
       }},
      {"huge integer", R"({"win":true,"run_time":-123456789012345678901234567890})",
       Outcome::kTypeFault, "run_time: found number beyond the 64-bit range",
       [] {
         RunSave r;
         r.Win = true;
         return r;
       }},
      {"beyond the double range", R"({"win":true,"modifiers":[1e400],"start_time":-1e400})",
       Outcome::kTypeFault, "start_time: found number with a fraction or exponent",
       [] {
         // An untyped number too large for a double is kept as 1e+308 and is no fault: the error
         // names start_time, although the modifier comes first in the text.
         RunSave r;
         r.Win = true;
         r.Modifiers = {{"1e+308"}};
         return r;
       }},
      {"escapes decoded", R"({"seed":"caf\u00e9 \"\\\/\n\ud83d\ude00"})", Outcome::kOk, "",
       [] {
         RunSave r;
         r.Seed = "caf\xC3\xA9 \"\\/\n\xF0\x9F\x98\x80";
         return r;
       }},
      {"invalid UTF-8 replaced",
       "{\"seed\":\"a\xFF"
       "b\xE2\x82"
       "c\xED\xA0\x80\",\"win\":true}",
       Outcome::kOk, "",
       [] {
         // EF BF BD is the replacement character U+FFFD. The stray FF gives one, the cut-off
         // sequence E2 82 gives one for both bytes, and the encoded surrogate ED A0 80 gives
         // three, one for each byte.
         RunSave r;
         // The literal is split because b and c are hex digits and would otherwise be read as part
         // of the \x escape before them.
         r.Seed =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
         r.Win = true;
         return r;
       }},
      {"unpaired surrogate escapes", R"({"seed":"\ud800x\udc00","build_id":"\ud800\u0041"})",
       Outcome::kOk, "",
       [] {
         RunSave r;
         r.Seed = "\xEF\xBF\xBDx\xEF\xBF\xBD";
         r.BuildID =
             "\xEF\xBF\xBD"
             "A";
         return r;
       }},
      {"untyped values kept", R"({"modifiers":[1, {"a": [true, null]}, "x"],"win":true})",
       Outcome::kOk, "",
       [] {
         RunSave r;
         // The kept text is compact: the spaces after the colon and the comma in the input are
         // gone.
         r.Modifiers = {{"1"}, {R"({"a":[true,null]})"}, {R"("x")"}};
         r.Win = true;
         return r;
       }},
      {"deepest nesting allowed", Nested(json::kMaxDepth), Outcome::kOk, "", zero},
      {"nesting too deep", Nested(json::kMaxDepth + 1), Outcome::kSyntaxError,
       "nesting deeper than 10000 levels", zero},
  };
}

// Each case is decoded afresh, and into the Run of the case before it (the
// first into a full run), where it must leave nothing of that run.
TEST(NewRunTest, DecodesByTheFormatRules) {
  model::Run reused = NewRun(kFull).value;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto [run, err] = NewRun(c.json);
    // Compares the decoded content alone; the id is checked separately below.
    EXPECT_EQ(static_cast<const RunSave&>(run), c.expected()) << err.message();
    switch (c.outcome) {
      case Outcome::kOk:
        EXPECT_TRUE(err.ok()) << err.message();
        break;
      case Outcome::kSyntaxError:
        EXPECT_THAT(err.message(), StartsWith("syntax error"));
        break;
      case Outcome::kTypeFault:
        EXPECT_THAT(err.message(), StartsWith("type fault"));
        break;
    }
    EXPECT_THAT(err.message(), HasSubstr(c.message));
    // The id is expected even when decoding failed, as it depends on the bytes and not on their
    // meaning.
    EXPECT_EQ(run.RunId, c.run_id.empty() ? RunIdOf(c.json) : c.run_id);
    std::string buffer;
    // NewRunInBuffer gets a string with kSpareBytes of room behind its text. Reserving before the
    // assignment provides that room, so the two lines must keep their order.
    buffer.reserve(c.json.size() + kSpareBytes);
    buffer = c.json;
    EXPECT_EQ(NewRunInBuffer(buffer, run.RunId, reused), err);
    EXPECT_EQ(reused, run);
  }
}

// Decoded in its buffer too, where the rest of the file lies beyond the
// prefix's end, unseen, into the run of the whole file.
TEST(NewRunTest, EveryTruncationIsASyntaxError) {
  // Length 0 is included and the full length is not, since the closing brace is the last byte and
  // the whole text is valid.
  for (size_t length = 0; length < kFull.size(); ++length) {
    // Filled anew for each length, so that anything left over from the full run would differ from
    // the zero run expected below.
    model::Run reused = NewRun(kFull).value;
    const std::string_view prefix = std::string_view(kFull).substr(0, length);
    const auto [run, err] = NewRun(prefix);
    ASSERT_THAT(err.message(), StartsWith("syntax error")) << "length " << length;
    ASSERT_EQ(static_cast<const RunSave&>(run), kZero) << "length " << length;
    ASSERT_EQ(run.RunId, RunIdOf(prefix));
    std::string buffer;
    buffer.reserve(kFull.size() + kSpareBytes);
    buffer = kFull;
    // Shrinking keeps the storage, so a decoder that ignored the string's size would find the rest
    // of the document there.
    buffer.resize(length);
    ASSERT_EQ(NewRunInBuffer(buffer, RunIdOf(prefix), reused), err) << "length " << length;
    ASSERT_EQ(reused, run) << "length " << length;
  }
}

TEST(RunIdOfTest, IsTheLowercaseHexMd5OfTheExactBytes) {
  EXPECT_EQ(RunIdOf("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(RunIdOf("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // One byte of difference, even white space, is another run.
  EXPECT_NE(RunIdOf("{}"), RunIdOf("{} "));
  // The same three bytes in another order, which must also change the id.
  EXPECT_NE(RunIdOf("{ }"), RunIdOf("{} "));
  EXPECT_EQ(NewRun("{ }").value.RunId, RunIdOf("{ }"));
}

// Benchmarks and sample profiles rely on the generator writing clean files.
TEST(NewRunTest, DecodesGeneratedRunsWithoutFault) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    // Seeds 4, 8, 12, 16 and 20 make runs of two players, the others of one.
    const sample::Options options{seed % 4 == 0 ? 2 : 1};
    const std::string json = sample::MakeRunJson(seed, options);
    // The same seed and options must give the same text again.
    EXPECT_EQ(json, sample::MakeRunJson(seed, options));
    const auto [run, err] = NewRun(json);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(run.Acts.size(), run.MapPointHistory.size());
    ASSERT_EQ(run.Players.size(), static_cast<size_t>(options.players));
    EXPECT_EQ(run.MapPointHistory[0][0].MapPointType, "ancient");
    EXPECT_EQ(run.MapPointHistory[0][0].PlayerStats.size(), run.Players.size());
    EXPECT_EQ(run.MapPointHistory[0][0].PlayerStats[0].AncientChoice.size(), 3u);
    const bool died = !run.KilledByEncounter.empty() || !run.KilledByEvent.empty();
    // A run must have ended in some way, and a won run must not name a killer.
    EXPECT_TRUE(run.Win || run.WasAbandoned || died);
    EXPECT_FALSE(run.Win && died);
  }
}

}  // namespace
}  // namespace runsift::model
