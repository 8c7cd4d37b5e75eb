// Network files as outside input: a bounded random-mutation loop over the shipped networks and
// the tiny test networks. Each mutant goes through session creation with the adapter its filter
// would use and, when a session is made, through one inference run of a small frame. Nothing
// may crash or throw out of session creation; a refusal is a non-zero code with an error line;
// a session stays within the size bounds, and its run either gives a result of the size and
// channels the adapter promises or fails with an exception the filters' ticks catch.
//
// Half of the mutants change bytes (flipped, overwritten, inserted, erased, the file cut short),
// mostly near the head and the tail of the file, where a serialised network keeps its nodes and
// its input and output declarations. The other half read the file as a protocol buffer and set
// one varint (a dimension, an element type, an attribute) to an extreme or nearby value, or drop
// or double one field, and write it out again with consistent lengths: most byte mutants only
// fail to parse. The generator is seeded per file, so every run makes the same mutants.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "segmentation/background-filter.h"
#include "enhancement/enhance-filter.h"
#include "inference/models/Model.h"
#include "inference/models/ModelMediapipe.h"
#include "inference/models/ModelPPHumanSeg.h"
#include "inference/models/ModelRMBG.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSINET.h"
#include "inference/models/ModelSelfie.h"
#include "inference/models/ModelTBEFN.h"
#include "inference/models/ModelTCMonoDepth.h"
#include "inference/models/ModelURetinex.h"
#include "inference/models/ModelZeroDCE.h"
#include "session_fixture.h"

using namespace sorrelcut::test;
namespace fs = std::filesystem;

namespace {

const fs::path SHIPPED_NETWORKS = SORRELCUT_SOURCE_DIR "/data/models";

// Mutants per seed file: fewer for the shipped networks, whose sessions take longer to make,
// and for those about as many as make 16 MB of network files in all.
constexpr int SHIPPED_ITERATIONS = 40;
constexpr uintmax_t SHIPPED_BYTES = 16u << 20;
constexpr int TEST_NETWORK_ITERATIONS = 150;

// A session is run only when its buffers hold at most this many values (32 MiB), so the test
// stays small in memory: a mutant can declare a picture close to the size bound, whose run
// would need several times the bound for its preparation. Creation checks every mutant.
constexpr uint64_t MAX_RUN_VALUES = 8u << 20;

struct Seed {
  std::string name;    // test name
  fs::path path;       // the file mutated
  std::string file;    // where the mutant goes, relative to the data folder: models/<name>.onnx
  std::string adapter; // class name of the adapter; empty: the filters' own choice for `file`
  int iterations;
};

void PrintTo(const Seed &seed, std::ostream *out) {
  *out << seed.path.string();
}

// The shipped networks, and the test networks that work with their adapter (the manifest of
// make_test_networks.py names file, adapter and kind in this order).
std::vector<Seed> seeds() {
  std::vector<Seed> result;
  std::vector<fs::path> shipped;
  for (const auto &entry : fs::directory_iterator(SHIPPED_NETWORKS))
    if (entry.path().extension() == ".onnx")
      shipped.push_back(entry.path());
  std::sort(shipped.begin(), shipped.end());
  for (const fs::path &path : shipped) {
    const auto iterations =
        std::clamp<uintmax_t>(SHIPPED_BYTES / fs::file_size(path), 8, SHIPPED_ITERATIONS);
    result.push_back({"shipped_" + path.stem().string(), path, "models/" + path.filename().string(),
                      "", static_cast<int>(iterations)});
  }

  std::ifstream manifest(testDataPath() + "/models/test_networks.json");
  const std::string text((std::istreambuf_iterator<char>(manifest)),
                         std::istreambuf_iterator<char>());
  const std::regex working(
      R"re("file": "models/([^"]+)\.onnx",\s*"adapter": "([^"]+)",\s*"kind": "working")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), working);
       it != std::sregex_iterator(); ++it) {
    const std::string stem = (*it)[1];
    result.push_back({"test_" + stem, fs::path(testDataPath()) / "models" / (stem + ".onnx"),
                      "models/" + stem + ".onnx", (*it)[2], TEST_NETWORK_ITERATIONS});
  }
  for (Seed &seed : result)
    for (char &ch : seed.name)
      if (!isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
  return result;
}

std::unique_ptr<Model> adapterFor(const Seed &seed) {
  if (seed.adapter.empty()) {
    std::unique_ptr<Model> model = createSegmentationModel(seed.file);
    return model ? std::move(model) : createEnhanceModel(seed.file);
  }
  static const std::map<std::string, std::function<std::unique_ptr<Model>()>> ADAPTERS = {
      {"ModelSINET", [] { return std::make_unique<ModelSINET>(); }},
      {"ModelMediaPipe", [] { return std::make_unique<ModelMediaPipe>(); }},
      {"ModelSelfie", [] { return std::make_unique<ModelSelfie>(); }},
      {"ModelPPHumanSeg", [] { return std::make_unique<ModelPPHumanSeg>(); }},
      {"ModelRVM", [] { return std::make_unique<ModelRVM>(); }},
      {"ModelTCMonoDepth", [] { return std::make_unique<ModelTCMonoDepth>(); }},
      {"ModelRMBG", [] { return std::make_unique<ModelRMBG>(); }},
      {"ModelTBEFN", [] { return std::make_unique<ModelTBEFN>(); }},
      {"ModelZeroDCE", [] { return std::make_unique<ModelZeroDCE>(); }},
      {"ModelURetinex", [] { return std::make_unique<ModelURetinex>(); }},
      {"ModelBCHW", [] { return std::make_unique<ModelBCHW>(); }},
  };
  const auto found = ADAPTERS.find(seed.adapter);
  return found == ADAPTERS.end() ? nullptr : found->second();
}

// What a run through `adapter` promises for these output shapes: the result's size and
// channels (one for the masks, three for the enhanced pictures).
struct Promise {
  cv::Size size;
  int channels;
};

Promise promiseOf(const Model &adapter, const Model::Shapes &outputDims) {
  const Model::Shape &out = outputDims.at(0);
  const auto size = [&](size_t cols, size_t rows) {
    return cv::Size(static_cast<int>(out.at(cols)), static_cast<int>(out.at(rows)));
  };
  if (dynamic_cast<const ModelSINET *>(&adapter))
    return {{320, 320}, 1};
  if (dynamic_cast<const ModelMediaPipe *>(&adapter) ||
      dynamic_cast<const ModelSelfie *>(&adapter) ||
      dynamic_cast<const ModelPPHumanSeg *>(&adapter))
    return {size(2, 1), 1};
  if (dynamic_cast<const ModelRVM *>(&adapter) ||
      dynamic_cast<const ModelTCMonoDepth *>(&adapter) || dynamic_cast<const ModelRMBG *>(&adapter))
    return {size(3, 2), 1};
  if (dynamic_cast<const ModelTBEFN *>(&adapter))
    return {size(2, 1), 3};
  if (dynamic_cast<const ModelZeroDCE *>(&adapter))
    return {size(1, 0), 3};
  return {size(3, 2), 3}; // URetinex and the plain channel-first pictures
}

// A serialised protocol buffer (an ONNX network file) read without its schema: each field with
// its number, wire type and value; a length-delimited value that reads back, byte for byte, as a
// message of its own is kept as one, so that mutations can reach the varints inside it
// (dimensions, element types, attributes) and the file is written out again with every
// enclosing length made to fit.
struct WireMessage;

struct WireField {
  uint32_t number = 0;
  uint8_t type = 0;   // 0 varint, 1 fixed 64 bits, 2 length-delimited, 5 fixed 32 bits
  uint64_t value = 0; // of a varint
  std::string bytes;  // of the other types, unless `message` holds them
  std::shared_ptr<WireMessage> message;
};

struct WireMessage {
  std::vector<WireField> fields;
};

bool readVarint(const uint8_t *&at, const uint8_t *end, uint64_t &value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const uint8_t byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80))
      return true;
  }
  return false;
}

void writeVarint(std::string &out, uint64_t value) {
  do {
    const uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
  } while (value);
}

std::string serialise(const WireMessage &message);

bool parse(const uint8_t *at, const uint8_t *end, WireMessage &message, int depth) {
  while (at < end) {
    uint64_t tag = 0;
    if (!readVarint(at, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff)
      return false;
    WireField field;
    field.number = static_cast<uint32_t>(tag >> 3);
    field.type = static_cast<uint8_t>(tag & 7);
    uint64_t length = 0;
    switch (field.type) {
    case 0:
      if (!readVarint(at, end, field.value))
        return false;
      break;
    case 1:
    case 5:
      length = field.type == 1 ? 8 : 4;
      if (static_cast<uint64_t>(end - at) < length)
        return false;
      field.bytes.assign(reinterpret_cast<const char *>(at), length);
      at += length;
      break;
    case 2: {
      if (!readVarint(at, end, length) || static_cast<uint64_t>(end - at) < length)
        return false;
      field.bytes.assign(reinterpret_cast<const char *>(at), length);
      auto nested = std::make_shared<WireMessage>();
      if (depth < 16 && length > 0 && parse(at, at + length, *nested, depth + 1) &&
          serialise(*nested) == field.bytes) {
        field.message = nested;
        field.bytes.clear();
      }
      at += length;
      break;
    }
    default:
      return false;
    }
    message.fields.push_back(std::move(field));
  }
  return true;
}

std::string serialise(const WireMessage &message) {
  std::string out;
  for (const WireField &field : message.fields) {
    writeVarint(out, (static_cast<uint64_t>(field.number) << 3) | field.type);
    if (field.type == 0) {
      writeVarint(out, field.value);
    } else if (field.type == 2) {
      const std::string payload = field.message ? serialise(*field.message) : field.bytes;
      writeVarint(out, payload.size());
      out += payload;
    } else {
      out += field.bytes;
    }
  }
  return out;
}

// Random mutations of a network file, reproducible from the seed: the generator's raw output is
// used directly, so the sequence does not depend on the standard library's distributions. Half
// of the mutants change bytes (flip, overwrite, insert, erase, cut short), half change the
// message structure (a varint set to an extreme or nearby value, a field dropped or doubled).
class Mutator {
public:
  Mutator(uint64_t seed, const std::vector<uint8_t> &original)
      : random_(seed), original_(original) {
    if (parse(original.data(), original.data() + original.size(), tree_, 0) &&
        serialise(tree_) == std::string(original.begin(), original.end()))
      collect(tree_);
  }

  std::vector<uint8_t> mutate() {
    if (!messages_.empty() && below(2) == 0)
      return mutateStructure();
    std::vector<uint8_t> bytes = original_;
    const int count = below(4) == 0 ? 2 : 1;
    for (int i = 0; i < count; ++i)
      mutateBytes(bytes);
    return bytes;
  }

private:
  uint64_t below(uint64_t bound) { return bound ? random_() % bound : 0; }

  // Messages are held by shared pointers and stay where they are; fields are found by their
  // index, since a mutation that drops or doubles one moves the others.
  void collect(WireMessage &message) {
    messages_.push_back(&message);
    for (size_t i = 0; i < message.fields.size(); ++i) {
      if (message.fields[i].type == 0)
        varints_.emplace_back(&message, i);
      if (message.fields[i].message)
        collect(*message.fields[i].message);
    }
  }

  std::vector<uint8_t> mutateStructure() {
    static const uint64_t EXTREMES[] = {0,          1,          2,          3,           4,
                                        16,         255,        12000,      65536,       1ull << 31,
                                        1ull << 32, 1ull << 40, 1ull << 62, ~uint64_t{0}};
    std::string bytes;
    const uint64_t kind = varints_.empty() ? 2 + below(2) : below(4);
    if (kind < 2) {
      const auto &[message, index] = varints_[below(varints_.size())];
      WireField &field = message->fields[index];
      const uint64_t saved = field.value;
      field.value = kind == 0 ? EXTREMES[below(std::size(EXTREMES))]
                              : saved + below(9) - 4; // nearby, wrapping below 0
      bytes = serialise(tree_);
      field.value = saved;
    } else {
      WireMessage &message = *messages_[below(messages_.size())];
      const std::vector<WireField> saved = message.fields;
      const size_t at = below(message.fields.size());
      if (kind == 2)
        message.fields.erase(message.fields.begin() + static_cast<ptrdiff_t>(at));
      else
        message.fields.insert(message.fields.begin() + static_cast<ptrdiff_t>(at), saved[at]);
      bytes = serialise(tree_);
      message.fields = saved;
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  // Anywhere, or within the first or last 2 KiB, a third of the time each: a network keeps its
  // nodes at the head and its input and output declarations at the tail.
  size_t position(size_t size) {
    const size_t edge = std::min<size_t>(size, 2048);
    switch (below(3)) {
    case 0:
      return below(edge);
    case 1:
      return size - 1 - below(edge);
    default:
      return below(size);
    }
  }

  void mutateBytes(std::vector<uint8_t> &bytes) {
    static const uint8_t INTERESTING[] = {0x00, 0x01, 0x02, 0x03, 0x7f, 0x80, 0xff};
    if (bytes.empty()) {
      bytes.push_back(static_cast<uint8_t>(below(256)));
      return;
    }
    const size_t at = position(bytes.size());
    switch (below(5)) {
    case 0: // flip bits
      bytes[at] ^= static_cast<uint8_t>(1 + below(255));
      break;
    case 1: // an interesting value
      bytes[at] = INTERESTING[below(std::size(INTERESTING))];
      break;
    case 2: { // insert random bytes
      std::vector<uint8_t> inserted(1 + below(16));
      for (uint8_t &byte : inserted)
        byte = static_cast<uint8_t>(below(256));
      bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), inserted.begin(), inserted.end());
      break;
    }
    case 3: { // erase a span
      const size_t length = std::min<size_t>(1 + below(16), bytes.size() - at);
      bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at),
                  bytes.begin() + static_cast<ptrdiff_t>(at + length));
      break;
    }
    default: // cut the file short
      bytes.resize(at);
      break;
    }
  }

  std::mt19937_64 random_;
  const std::vector<uint8_t> &original_;
  WireMessage tree_;
  std::vector<WireMessage *> messages_; // every message of the tree, the file's own first
  std::vector<std::pair<WireMessage *, size_t>> varints_;
};

std::vector<uint8_t> readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void writeFile(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint64_t seedOf(const std::string &name) {
  uint64_t hash = 1469598103934665603ull; // FNV-1a
  for (const char ch : name)
    hash = (hash ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
  return hash;
}

class NetworkFuzz : public SessionTest, public testing::WithParamInterface<Seed> {
protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("sorrelcut-fuzz-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "models");
    SessionTest::SetUp();
  }
  void TearDown() override {
    SessionTest::TearDown();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string dataPath() const override { return folder_.string(); }

  fs::path folder_;
};

} // namespace

TEST_P(NetworkFuzz, MutantsAreRefusedWithALineOrRunWithinTheirPromise) {
  const Seed &seed = GetParam();
  const std::vector<uint8_t> original = readFile(seed.path);
  ASSERT_FALSE(original.empty()) << seed.path;
  ASSERT_NE(adapterFor(seed), nullptr) << seed.adapter;
  const cv::Mat frame = makeFrame(64, 36, [](int x, int y) {
    return cv::Vec3b(static_cast<uint8_t>(4 * x), static_cast<uint8_t>(7 * y),
                     static_cast<uint8_t>(x * y));
  });

  // The unmutated file must make a session, or the loop would test nothing.
  writeFile(folder_ / seed.file, original);
  ASSERT_EQ(createSession(adapterFor(seed), seed.file), OBS_SORRELCUT_SESSION_SUCCESS)
      << testing::PrintToString(linesAt(LOG_ERROR));

  Mutator mutator(seedOf(seed.name), original);
  int refused = 0, ran = 0, runFailed = 0, tooLargeToRun = 0;
  for (int iteration = 0; iteration < seed.iterations; ++iteration) {
    SCOPED_TRACE("mutant " + std::to_string(iteration));
    writeFile(folder_ / seed.file, mutator.mutate());
    log().clear();

    int code = -1;
    try {
      code = createSession(adapterFor(seed), seed.file);
    } catch (...) {
      ADD_FAILURE() << "an exception left session creation";
      continue;
    }
    if (code != OBS_SORRELCUT_SESSION_SUCCESS) {
      EXPECT_TRUE(code == OBS_SORRELCUT_SESSION_BAD_SHAPES ||
                  code == OBS_SORRELCUT_SESSION_RUNTIME_ERROR)
          << code;
      EXPECT_FALSE(linesAt(LOG_ERROR).empty()) << "code " << code << " without an error line";
      ++refused;
      continue;
    }

    uint64_t values = 0;
    for (const auto *buffers : {&tf->inputTensorValues, &tf->outputTensorValues})
      for (const auto &buffer : *buffers)
        values += buffer.size();
    EXPECT_LE(values, SORRELCUT_MAX_SESSION_VALUES);
    if (values > MAX_RUN_VALUES) {
      ++tooLargeToRun;
      continue;
    }

    cv::Mat result;
    try {
      ASSERT_TRUE(runFilterModelInference(tf, frame, result));
    } catch (const std::exception &) {
      ++runFailed; // what the filters' ticks catch and log
      continue;
    } catch (...) {
      ADD_FAILURE() << "the run threw something the ticks do not catch";
      continue;
    }
    const Promise promise = promiseOf(*tf->model, tf->outputDims);
    EXPECT_EQ(result.size(), promise.size);
    EXPECT_EQ(result.type(), CV_MAKETYPE(CV_8U, promise.channels));
    ++ran;
  }
  std::printf("%s: %d mutants refused, %d ran, %d runs failed, %d sessions not run\n",
              seed.name.c_str(), refused, ran, runFailed, tooLargeToRun);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NetworkFuzz, testing::ValuesIn(seeds()),
                         [](const testing::TestParamInfo<Seed> &info) { return info.param.name; });
