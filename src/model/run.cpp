#include "model/run.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "model/json_syntax.hpp"
#include "platform/md5.hpp"

namespace runsift::model {
namespace {

namespace dom = simdjson::dom;

// The JSON key and the member of every field, in the record's order. These
// lists are the whole mapping between run files and the records.

template <class F>
void VisitFields(Enchantment& r, F&& f) {
  f("amount", r.Amount);
  f("id", r.ID);
}

template <class F>
void VisitFields(DeckCard& r, F&& f) {
  f("floor_added_to_deck", r.FloorAddedToDeck);
  f("id", r.ID);
  f("enchantment", r.Enchant);
}

template <class F>
void VisitFields(FloorItem& r, F&& f) {
  f("floor_added_to_deck", r.FloorAddedToDeck);
  f("id", r.ID);
}

template <class F>
void VisitFields(Player& r, F&& f) {
  f("character", r.Character);
  f("deck", r.Deck);
  f("id", r.ID);
  f("max_potion_slot_count", r.MaxPotionSlotCount);
  f("potions", r.Potions);
  f("relics", r.Relics);
}

template <class F>
void VisitFields(OfferedCard& r, F&& f) {
  f("id", r.Id);
  f("current_upgrade_level", r.CurrentUpgradeLevel);
}

template <class F>
void VisitFields(CardOffer& r, F&& f) {
  f("card", r.Card);
  f("was_picked", r.WasPicked);
}

template <class F>
void VisitFields(Title& r, F&& f) {
  f("key", r.Key);
  f("table", r.Table);
}

template <class F>
void VisitFields(AncientOffer& r, F&& f) {
  f("TextKey", r.TextKey);
  f("title", r.OptionTitle);
  f("was_chosen", r.WasChosen);
}

template <class F>
void VisitFields(CardTransform& r, F&& f) {
  f("final_card", r.FinalCard);
  f("original_card", r.OriginalCard);
}

template <class F>
void VisitFields(EventChoice& r, F&& f) {
  f("title", r.EventTitle);
}

template <class F>
void VisitFields(RelicChoice& r, F&& f) {
  f("choice", r.Choice);
  f("was_picked", r.WasPicked);
}

// The twelve numbers stand directly in the player-stats entry.
template <class F>
void VisitFields(PlayerStats& r, F&& f) {
  PlayerStat& s = r.Stat;
  f("current_gold", s.CurrentGold);
  f("current_hp", s.CurrentHp);
  f("damage_taken", s.DamageTaken);
  f("gold_gained", s.GoldGained);
  f("gold_lost", s.GoldLost);
  f("gold_spent", s.GoldSpent);
  f("gold_stolen", s.GoldStolen);
  f("hp_healed", s.HpHealed);
  f("max_hp", s.MaxHp);
  f("max_hp_gained", s.MaxHpGained);
  f("max_hp_lost", s.MaxHpLost);
  f("player_id", s.PlayerID);
  f("card_choices", r.CardChoices);
  f("ancient_choice", r.AncientChoice);
  f("cards_transformed", r.CardsTransformed);
  f("event_choices", r.EventChoices);
  f("relic_choices", r.RelicChoices);
}

template <class F>
void VisitFields(Room& r, F&& f) {
  f("model_id", r.ModelID);
  f("room_type", r.RoomType);
  f("turns_taken", r.TurnsTaken);
}

template <class F>
void VisitFields(MapPoint& r, F&& f) {
  f("map_point_type", r.MapPointType);
  f("player_stats", r.PlayerStats);
  f("rooms", r.Rooms);
}

template <class F>
void VisitFields(RunSave& r, F&& f) {
  f("acts", r.Acts);
  f("ascension", r.Ascension);
  f("build_id", r.BuildID);
  f("game_mode", r.GameMode);
  f("killed_by_encounter", r.KilledByEncounter);
  f("killed_by_event", r.KilledByEvent);
  f("map_point_history", r.MapPointHistory);
  f("modifiers", r.Modifiers);
  f("platform_type", r.PlatformType);
  f("players", r.Players);
  f("run_time", r.RunTime);
  f("schema_version", r.SchemaVersion);
  f("seed", r.Seed);
  f("start_time", r.StartTime);
  f("was_abandoned", r.WasAbandoned);
  f("win", r.Win);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether key equals the field name ignoring the case of letters. Simple
// Unicode case folding maps two non-ASCII letters onto ASCII ones, the Kelvin
// sign onto 'k' and the long s onto 's'; they count as case variants too.
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char c : name) {
    const char want = AsciiLower(c);
    if (i < key.size() && AsciiLower(key[i]) == want) {
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// What a type fault reports as found. simdjson keeps an integer literal
// within the signed range as INT64, one above it as UINT64 (the text repair
// maps every larger one there too), and a literal with a fraction or an
// exponent as DOUBLE.
std::string_view KindName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
      return "number";
    case dom::element_type::UINT64:
      return "number beyond the 64-bit range";
    case dom::element_type::DOUBLE:
      return "number with a fraction or exponent";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "unknown value";
}

// A record has at most this many fields: the decoder keeps a bit per field
// given a value, and a table of field decoders this long per record.
constexpr size_t kMaxFields = 24;

// The JSON keys of a record's fields, in the order VisitFields names them.
template <class Record>
const std::vector<std::string_view>& FieldNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    Record record;
    VisitFields(record, [&out](std::string_view name, auto& /*field*/) { out.push_back(name); });
    if (out.size() > kMaxFields) std::abort();
    return out;
  }();
  return names;
}

// The keys from the top level down to the field being decoded, as a chain of
// nodes on the decoder's stack.
struct PathNode {
  std::string_view name;
  const PathNode* parent;
};

// Elements of a kind that keep memory of their own (texts, lists), moved
// out of lists that shrank, for lists that grow: a thread that decodes
// run after run into reused runs, whose lists are never all of the same
// length, then hardly allocates. At most kMaxSpareElements of each kind
// are kept.
constexpr size_t kMaxSpareElements = 1024;
template <class T>
std::vector<T>& SpareElements() {
  thread_local std::vector<T> spare;
  return spare;
}
template <class T>
void Grow(std::vector<T>& out) {
  if constexpr (!std::is_trivially_destructible_v<T>) {
    std::vector<T>& spare = SpareElements<T>();
    if (!spare.empty()) {
      out.push_back(std::move(spare.back()));
      spare.pop_back();
      return;
    }
  }
  out.emplace_back();
}
template <class T>
void Shrink(std::vector<T>& out, size_t count) {
  if constexpr (!std::is_trivially_destructible_v<T>) {
    std::vector<T>& spare = SpareElements<T>();
    for (size_t i = count; i < out.size() && spare.size() < kMaxSpareElements; ++i) {
      spare.push_back(std::move(out[i]));
    }
  }
  out.resize(count);
}

// Sets a value to its zero, keeping the memory of texts and the elements of
// lists for the next value decoded into it.
void Zero(int64_t& value) { value = 0; }
void Zero(bool& value) { value = false; }
void Zero(std::string& value) { value.clear(); }
void Zero(RawJson& value) { value.Text.clear(); }
template <class T>
void Zero(std::vector<T>& value) {
  Shrink(value, 0);
}
template <class Record>
void Zero(Record& record) {
  VisitFields(record, [](std::string_view /*name*/, auto& field) { Zero(field); });
}

// Walks a parsed document into a RunSave. A value of the wrong kind is a
// type fault: its field stays as it is and decoding goes on; the first fault
// in document order is kept. Recursion follows the records, so its depth is
// bounded by the format, not by the document.
//
// The RunSave may hold an earlier file's values: every field ends up as a
// new record's would (what the document gives, or zero), while its lists
// and texts keep their memory, so that decoding file after file into one
// RunSave allocates little.
class Decoder {
 public:
  void Root(dom::element root, RunSave& out) {
    if (root.type() == dom::element_type::NULL_VALUE) return Zero(out);
    if (!Decode(root, out)) Zero(out);
  }

  Error TakeFault() { return std::move(fault_); }

 private:
  // Decodes an object's members into the fields of out; a field that no
  // member gave a value of its kind is zero.
  template <class Record>
  void Members(dom::object members, Record& out) {
    size_t next = 0;       // the field after the one the last key matched
    uint64_t decoded = 0;  // the fields given a value, a bit each
    for (dom::key_value_pair member : members) {
      Member(member.key, member.value, out, next, decoded);
    }
    size_t at = 0;
    VisitFields(out, [&](std::string_view /*name*/, auto& field) {
      if ((decoded >> at++ & 1) == 0) Zero(field);
    });
  }

  // An exact key match wins; a match ignoring case is the fallback. A key
  // that matches no field is passed over with its value. Files name the
  // keys in the same order every time, so the field after the last one
  // matched is looked at first.
  template <class Record>
  void Member(std::string_view key, dom::element value, Record& out, size_t& next,
              uint64_t& decoded) {
    const std::vector<std::string_view>& names = FieldNames<Record>();
    size_t index = next;
    if (index >= names.size() || names[index] != key) {
      index = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
    }
    if (index == names.size()) {
      index = static_cast<size_t>(
          std::find_if(names.begin(), names.end(),
                       [key](std::string_view name) { return FoldEqual(key, name); }) -
          names.begin());
    }
    if (index == names.size()) return;
    next = index + 1;
    static constexpr auto decoders = FieldDecoders<Record>(std::make_index_sequence<kMaxFields>());
    if ((this->*decoders[index])(value, out)) decoded |= uint64_t{1} << index;
  }

  // A decoder per field of Record, by index: each is as small as its own
  // field's decoding, where one function for all of a record's fields paid
  // for the registers and stack of the largest on every key. (Those at the
  // indexes past the record's last field decode nothing and are not called.)
  template <class Record, size_t... I>
  static constexpr auto FieldDecoders(std::index_sequence<I...> /*fields*/) {
    return std::array<bool (Decoder::*)(dom::element, Record&), sizeof...(I)>{
        &Decoder::FieldAt<Record, I>...};
  }

  // Decodes value into field I of out. The visit calls its function once
  // per field, and the test of the index folds away.
  template <class Record, size_t I>
  bool FieldAt(dom::element value, Record& out) {
    bool decoded = false;
    size_t at = 0;
    VisitFields(
        out, [&](std::string_view name, auto& field) __attribute__((always_inline)) {
          if (at++ == I) decoded = Field(value, name, field);
        });
    return decoded;
  }

  template <class T>
  bool Field(dom::element value, std::string_view name, T& field) {
    const PathNode node{name, path_};
    path_ = &node;
    const bool decoded = Decode(value, field);
    path_ = node.parent;
    return decoded;
  }

  // Each Decode sets out and returns true when value is of out's kind, and
  // else leaves out as it is.
  bool Decode(dom::element value, int64_t& out) {
    if (!Expect(value, dom::element_type::INT64, "integer")) return false;
    out = value.get_int64().value_unsafe();
    return true;
  }

  bool Decode(dom::element value, std::string& out) {
    if (!Expect(value, dom::element_type::STRING, "string")) return false;
    out.assign(value.get_string().value_unsafe());
    return true;
  }

  bool Decode(dom::element value, bool& out) {
    if (!Expect(value, dom::element_type::BOOL, "boolean")) return false;
    out = value.get_bool().value_unsafe();
    return true;
  }

  // Any value, null included, is kept as compact JSON text.
  bool Decode(dom::element value, RawJson& out) {
    out.Text = simdjson::minify(value);
    return true;
  }

  // A null element, like an element of the wrong kind, is a zero element,
  // so that positions in the list keep their meaning. The elements already
  // there are decoded into, keeping their memory; a list that grows takes
  // elements a shorter list left (SpareElements), and one that shrinks
  // leaves its surplus there.
  template <class T>
  bool Decode(dom::element value, std::vector<T>& out) {
    dom::array array;
    if (!Expect(value, dom::element_type::ARRAY, "array") ||
        value.get(array) != simdjson::SUCCESS) {
      return false;
    }
    size_t count = 0;
    for (dom::element item : array) {
      if (count == out.size()) Grow(out);
      T& element = out[count++];
      if (!Decode(item, element)) Zero(element);
    }
    Shrink(out, count);
    return true;
  }

  template <class Record>
  bool Decode(dom::element value, Record& out) {
    dom::object members;
    if (!Expect(value, dom::element_type::OBJECT, "object") ||
        value.get(members) != simdjson::SUCCESS) {
      return false;
    }
    Members(members, out);
    return true;
  }

  // Whether value is of kind want. A null quietly is not; any other kind is
  // a type fault.
  bool Expect(dom::element value, dom::element_type want, std::string_view expected) {
    const dom::element_type type = value.type();
    if (type == want) return true;
    Mismatch(type, expected);
    return false;
  }

  [[gnu::noinline]] void Mismatch(dom::element_type type, std::string_view expected) {
    if (type != dom::element_type::NULL_VALUE && fault_.ok()) {
      std::vector<std::string_view> names;
      for (const PathNode* node = path_; node != nullptr; node = node->parent) {
        names.push_back(node->name);
      }
      std::string path = names.empty() ? "top level" : "";
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) path += '.';
        path += *name;
      }
      fault_ = Error(
          fmt::format("type fault: {}: found {}, expected {}", path, KindName(type), expected));
    }
  }

  const PathNode* path_ = nullptr;
  Error fault_;
};

Error ParserError(simdjson::error_code code) {
  return Error(
      fmt::format("cannot decode the run file: simdjson: {}", simdjson::error_message(code)));
}

// The per-thread parser and padded input buffer, kept between calls so that
// a scan of many files allocates once. A workspace grown beyond
// kRetainedBytes by an outsized file is given back after that file.
class Workspace {
 public:
  // Parses text, where it lies when spare bytes of readable memory follow
  // it (simdjson reads ahead in blocks), else from a padded copy; the root
  // stays valid until the next call on this thread.
  simdjson::error_code Parse(std::string_view text, dom::element& root, size_t spare = 0) {
    if (parser_.capacity() < text.size() || parser_.max_depth() != kDepth) {
      const size_t capacity = std::max<size_t>(text.size(), 64 * 1024);
      if (simdjson::error_code error = parser_.allocate(capacity, kDepth)) return error;
    }
    if (spare >= simdjson::SIMDJSON_PADDING) {
      return parser_.parse(text.data(), text.size(), false).get(root);
    }
    padded_.assign(text);
    padded_.append(simdjson::SIMDJSON_PADDING, '\0');
    return parser_.parse(padded_.data(), text.size(), false).get(root);
  }

  // Frees the parser's buffers and the input copy when they have outgrown
  // kRetainedBytes; the root of the last Parse is invalid afterwards.
  void ShrinkIfOutsized() {
    if (parser_.capacity() <= kRetainedBytes && padded_.capacity() <= kRetainedBytes) return;
    parser_ = dom::parser();
    std::string().swap(padded_);  // assigning an empty string would keep the capacity
  }

 private:
  // CheckSyntax's limit, so that both agree on what nests too deeply.
  static constexpr size_t kDepth = json::kMaxDepth;

  dom::parser parser_;
  std::string padded_;
};

// Decodes bytes (followed by spare readable bytes) into save with the
// thread's workspace: the syntax error (save is then zero), or the first
// type fault.
Error Decode(Workspace& workspace, std::string_view bytes, size_t spare, RunSave& save) {
  dom::element root;
  if (simdjson::error_code parsed = workspace.Parse(bytes, root, spare);
      parsed != simdjson::SUCCESS) {
    // Malformed, or well-formed JSON that simdjson does not represent as is.
    if (Error syntax = json::CheckSyntax(bytes); !syntax.ok()) {
      Zero(save);
      return syntax;
    }
    parsed = workspace.Parse(json::RepairText(bytes), root);
    if (parsed != simdjson::SUCCESS) {
      Zero(save);
      return ParserError(parsed);
    }
  }
  Decoder decoder;
  decoder.Root(root, save);
  return decoder.TakeFault();
}

}  // namespace

std::string RunIdOf(std::string_view bytes) { return platform::Md5Hex(bytes); }

Result<Run> NewRun(std::string_view bytes) { return NewRun(bytes, RunIdOf(bytes)); }

namespace {

// Decodes bytes, followed by spare readable bytes, into run.
Error Decode(std::string_view bytes, size_t spare, std::string run_id, Run& run) {
  run.RunId = std::move(run_id);
  Error missing;
  if (run.RunId.empty()) missing = Error("cannot compute the run id: MD5 is not available");
  thread_local Workspace workspace;
  Error err = Decode(workspace, bytes, spare, run);
  workspace.ShrinkIfOutsized();
  return err ? err : missing;
}

}  // namespace

Result<Run> NewRun(std::string_view bytes, std::string run_id) {
  Result<Run> result;
  result.err = Decode(bytes, 0, std::move(run_id), result.value);
  return result;
}

Error NewRunInBuffer(const std::string& bytes, std::string run_id, Run& run) {
  static_assert(kSpareBytes >= simdjson::SIMDJSON_PADDING);
  return Decode(bytes, bytes.capacity() - bytes.size(), std::move(run_id), run);
}

}  // namespace runsift::model
