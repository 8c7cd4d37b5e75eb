#pragma once

// The astronaut photograph of scikit-image (512 x 512, Debian's python3-skimage) and the
// hand-traced outline of the person in it (tests/data/astronaut_person_polygon.json).

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace sorrelcut::test {

inline const std::string ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline const std::string OUTLINE =
    std::string(SORRELCUT_SOURCE_DIR) + "/tests/data/astronaut_person_polygon.json";

// The outline's vertices, [x, y] pairs in pixels of the 512 x 512 picture.
inline std::vector<cv::Point2d> outlineVertices() {
  std::ifstream in(OUTLINE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const size_t key = json.find("\"vertices\"");
  if (key == std::string::npos)
    return {};
  const size_t begin = json.find('[', key);
  // The array of pairs ends at the first "]]".
  const size_t end = json.find("]]", begin);
  const std::string array = json.substr(begin, end - begin + 2);
  std::vector<double> numbers;
  const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
  for (auto it = std::sregex_iterator(array.begin(), array.end(), number);
       it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stod(it->str()));
  std::vector<cv::Point2d> vertices;
  for (size_t i = 0; i + 1 < numbers.size(); i += 2)
    vertices.emplace_back(numbers[i], numbers[i + 1]);
  return vertices;
}

// 255 where a pixel's centre lies inside the outline. fillPoly puts pixel (x, y) at the
// integer point (x, y), the outline puts its centre at (x + 0.5, y + 0.5): the vertices are
// shifted by half a pixel, with 8 bits of sub-pixel precision.
inline cv::Mat outlineMask(cv::Size size) {
  constexpr int SHIFT = 8;
  std::vector<cv::Point> points;
  for (const auto &vertex : outlineVertices())
    points.emplace_back(cvRound((vertex.x - 0.5) * (1 << SHIFT)),
                        cvRound((vertex.y - 0.5) * (1 << SHIFT)));
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{points}, cv::Scalar(255), cv::LINE_8,
               SHIFT);
  return mask;
}

// The helmet the astronaut holds at the lower right: a disc of radius 114 pixels around
// (391, 458), measured on the picture. The traced outline includes it.
inline cv::Mat heldHelmet(cv::Size size) {
  cv::Mat disc = cv::Mat::zeros(size, CV_8UC1);
  cv::circle(disc, cv::Point(391, 458), 114, cv::Scalar(255), cv::FILLED);
  return disc;
}

// The photograph as BGRA; empty when it cannot be read.
inline cv::Mat astronautBGRA() {
  const cv::Mat bgr = cv::imread(ASTRONAUT, cv::IMREAD_COLOR);
  cv::Mat bgra;
  if (!bgr.empty())
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

} // namespace sorrelcut::test
