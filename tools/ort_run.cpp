// ort_run: runs one ONNX network once through ONNX Runtime on the CPU (one thread), for tests
// and tools that have no Python binding of the runtime.
//
//   ort_run [--time=N] [--profile=PREFIX] MODEL.onnx OUTDIR INPUT0.npy [INPUT1.npy ...]
//
// Each input is a NumPy .npy file of little-endian float32 values in C order; its shape is taken
// from the file's header, and the files are bound to the network's inputs in order. Every output
// is written to OUTDIR/<index>.npy (float32, C order) and reported on standard output as
//
//   output <index> <name> <d0>x<d1>x...
//
// With --time=N the network runs N more times on the same inputs and the median time of one
// run (Ort::Session::Run alone) is reported after the outputs as
//
//   time <milliseconds>
//
// With --profile=PREFIX the runtime writes its profile of every run (each operator's time, in the
// Chrome trace format) to PREFIX_<date>_<time>.json when the session ends.
//
// Exit status: 0 on success, 1 on a usage or file error, 2 on a runtime error.

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference/ort-env.h"

namespace {

// Carries tensors between .npy files and an ONNX Runtime session. The reader checks the file's
// header, derives the element count from the shape and loads that many floats into a struct
// pairing shape with flat data; main wraps those buffers as tensors without copying them, so the
// arrays must outlive the run. Outputs go straight from the runtime's memory to the writer, which
// uses the same element count. Helpers report failure by throwing, and main turns the exception
// into an exit status.
struct FloatArray {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// The product starts at 1, so an empty shape (a scalar) counts one element, while any zero
// dimension gives 0. A negative dimension is refused because the cast to size_t would turn it into
// a huge count.
size_t elementCount(const std::vector<int64_t> &shape) {
  size_t count = 1;
  for (int64_t d : shape) {
    if (d < 0)
      throw std::runtime_error("negative dimension");
    count *= static_cast<size_t>(d);
  }
  return count;
}

// Finds the value text of `key` in a .npy header dictionary such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (1, 256, 256, 3), }
std::string headerField(const std::string &header, const std::string &key) {
  // The quotes are part of the search, so a key matches only as a whole quoted name.
  const std::string quoted = "'" + key + "'";
  size_t pos = header.find(quoted);
  if (pos == std::string::npos)
    throw std::runtime_error("npy header lacks " + key);
  pos = header.find(':', pos + quoted.size());
  if (pos == std::string::npos)
    throw std::runtime_error("malformed npy header");
  ++pos;
  while (pos < header.size() && header[pos] == ' ')
    ++pos;
  size_t end = pos;
  // A tuple holds commas of its own, so it is taken up to its closing parenthesis; the comma rule
  // below would cut (1, 256, 256, 3) down to "(1".
  if (header[pos] == '(') {
    end = header.find(')', pos);
    if (end == std::string::npos)
      throw std::runtime_error("malformed npy shape");
    return header.substr(pos, end - pos + 1);
  }
  // Quotes around a string value stay in the result, which is why readNpy compares descr with
  // '<f4' including them.
  while (end < header.size() && header[end] != ',' && header[end] != '}')
    ++end;
  return header.substr(pos, end - pos);
}

FloatArray readNpy(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  char magic[8];
  in.read(magic, 8);
  if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0)
    throw std::runtime_error(path + " is not an .npy file");
  const int major = static_cast<unsigned char>(magic[6]);
  uint32_t headerLength = 0;
  // Format version 1 stores the header length in two bytes, later versions in four, low byte first
  // in both.
  if (major == 1) {
    unsigned char length[2];
    in.read(reinterpret_cast<char *>(length), 2);
    headerLength = length[0] | (length[1] << 8);
  } else {
    unsigned char length[4];
    in.read(reinterpret_cast<char *>(length), 4);
    // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24 does
    // not fit a signed int.
    headerLength =
        length[0] | (length[1] << 8) | (length[2] << 16) | (static_cast<uint32_t>(length[3]) << 24);
  }
  std::string header(headerLength, '\0');
  in.read(&header[0], headerLength);
  if (!in)
    throw std::runtime_error(path + ": truncated header");

  const std::string descr = headerField(header, "descr");
  if (descr != "'<f4'")
    throw std::runtime_error(path + ": only little-endian float32 is supported, got " + descr);
  if (headerField(header, "fortran_order") != "False")
    throw std::runtime_error(path + ": Fortran order is not supported");

  FloatArray array;
  // With the punctuation blanked, stream extraction yields just the numbers: "(3,)" gives {3}, and
  // "()" gives an empty shape, which reads one value.
  std::string shapeText = headerField(header, "shape");
  for (char &c : shapeText)
    if (c == '(' || c == ')' || c == ',')
      c = ' ';
  std::istringstream dims(shapeText);
  int64_t d;
  while (dims >> d)
    array.shape.push_back(d);

  array.values.resize(elementCount(array.shape));
  // The bytes land in the floats unswapped, so the host must be little-endian like the file.
  // Anything after the expected count is ignored.
  in.read(reinterpret_cast<char *>(array.values.data()),
          static_cast<std::streamsize>(array.values.size() * sizeof(float)));
  if (!in)
    throw std::runtime_error(path + ": truncated data");
  return array;
}

void writeNpy(const std::string &path, const std::vector<int64_t> &shape, const float *values) {
  // A single dimension needs a trailing comma to be a Python tuple: {5} becomes "(5,)", {2, 3}
  // becomes "(2,3)", and an empty shape "()".
  std::string shapeText = "(";
  for (size_t i = 0; i < shape.size(); ++i)
    shapeText += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? "," : "");
  shapeText += ")";
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shapeText + ", }";
  // Magic (6) + version (2) + length (2) + header + '\n' must be a multiple of 64.
  const size_t unpadded = 10 + header.size() + 1;
  // For shape {1, 256, 256, 3} the dictionary has 66 characters, so unpadded is 77 and 51 spaces
  // bring the total to 128. The outer remainder adds nothing when the size already fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';

  std::ofstream out(path, std::ios::binary);
  if (!out)
    throw std::runtime_error("cannot write " + path);
  out.write("\x93NUMPY\x01\x00", 8);
  // Taken after padding, because the stored length covers the spaces and the newline: 118 in the
  // example above.
  const unsigned char length[2] = {static_cast<unsigned char>(header.size() & 0xff),
                                   static_cast<unsigned char>(header.size() >> 8)};
  out.write(reinterpret_cast<const char *>(length), 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char *>(values),
            static_cast<std::streamsize>(elementCount(shape) * sizeof(float)));
  if (!out)
    throw std::runtime_error("failed writing " + path);
}

std::string shapeString(const std::vector<int64_t> &shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i)
    text += (i ? "x" : "") + std::to_string(shape[i]);
  return text.empty() ? "scalar" : text;
}

} // namespace

int main(int argc, char **argv) {
  int timedRuns = 0;
  int first = 1;
  std::string profilePrefix;
  bool unknownOption = false;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strncmp(argv[first], "--time=", 7) == 0)
      timedRuns = std::atoi(argv[first] + 7);
    else if (std::strncmp(argv[first], "--profile=", 10) == 0 && argv[first][10] != '\0')
      profilePrefix = argv[first] + 10;
    else
      unknownOption = true;
  }
  if (unknownOption || argc - first < 3 || timedRuns < 0) {
    std::cerr << "usage: " << argv[0]
              << " [--time=N] [--profile=PREFIX] MODEL.onnx OUTDIR INPUT0.npy [INPUT1.npy ...]\n";
    return 1;
  }
  const std::string modelPath = argv[first];
  const std::string outDir = argv[first + 1];

  std::vector<FloatArray> inputs;
  try {
    for (int i = first + 2; i < argc; ++i)
      inputs.push_back(readNpy(argv[i]));
  } catch (const std::exception &e) {
    std::cerr << "ort_run: " << e.what() << "\n";
    return 1;
  }

  try {
    Ort::Env env = makePrivateOrtEnv(ORT_LOGGING_LEVEL_WARNING, "ort_run");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (!profilePrefix.empty())
      options.EnableProfiling(profilePrefix.c_str());
    Ort::Session session(env, modelPath.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    const size_t inputCount = session.GetInputCount();
    const size_t outputCount = session.GetOutputCount();
    if (inputs.size() != inputCount) {
      std::cerr << "ort_run: the network has " << inputCount << " inputs, " << inputs.size()
                << " files were given\n";
      return 1;
    }

    std::vector<Ort::AllocatedStringPtr> namesOwned;
    std::vector<const char *> inputNames, outputNames;
    for (size_t i = 0; i < inputCount; ++i) {
      namesOwned.push_back(session.GetInputNameAllocated(i, allocator));
      inputNames.push_back(namesOwned.back().get());
    }
    for (size_t i = 0; i < outputCount; ++i) {
      namesOwned.push_back(session.GetOutputNameAllocated(i, allocator));
      outputNames.push_back(namesOwned.back().get());
    }

    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputTensors;
    for (FloatArray &input : inputs)
      inputTensors.push_back(
          Ort::Value::CreateTensor<float>(memory, input.values.data(), input.values.size(),
                                          input.shape.data(), input.shape.size()));

    std::vector<Ort::Value> outputs =
        session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputTensors.data(),
                    inputTensors.size(), outputNames.data(), outputNames.size());

    for (size_t i = 0; i < outputs.size(); ++i) {
      Ort::TensorTypeAndShapeInfo info = outputs[i].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        std::cerr << "ort_run: output " << i << " is not float32\n";
        return 2;
      }
      const std::vector<int64_t> shape = info.GetShape();
      writeNpy(outDir + "/" + std::to_string(i) + ".npy", shape, outputs[i].GetTensorData<float>());
      std::cout << "output " << i << " " << outputNames[i] << " " << shapeString(shape) << "\n";
    }
    if (timedRuns > 0) {
      std::vector<double> times;
      for (int run = 0; run < timedRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputTensors.data(),
                    inputTensors.size(), outputNames.data(), outputNames.size());
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
      std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
      std::cout << "time " << times[times.size() / 2] << "\n";
    }
  } catch (const Ort::Exception &e) {
    std::cerr << "ort_run: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "ort_run: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
