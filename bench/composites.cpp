#include "composites.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sorrelcut::quality {

namespace {

// Of the frame's area, the range a pasted person's size is drawn from at each distance.
struct ShareRange {
  double low;
  double high;
};

ShareRange shareRange(Distance distance) {
  switch (distance) {
  case Distance::Far:
    return {0.006, 0.04};
  case Distance::Mid:
    return {0.07, 0.15};
  case Distance::Close:
    break;
  }
  return {0.24, 0.40};
}

double alphaSum(const cv::Mat &alpha) {
  return cv::sum(alpha)[0] / 255.0;
}

// The scaled cut-out: colours no longer premultiplied, and the alpha as pasted (8-bit).
struct Scaled {
  cv::Mat colour; // CV_32FC3
  cv::Mat alpha;  // CV_8U
};

Scaled scaleCutOut(const CutOut &cutOut, double scale, bool mirrored) {
  const cv::Size size(std::max(1, int(std::lround(cutOut.bgr.cols * scale))),
                      std::max(1, int(std::lround(cutOut.bgr.rows * scale))));
  // Scaled premultiplied, so the photograph's own background at the soft edge does not bleed in
  // beyond what the matte lets through.
  cv::Mat a, colour, premultiplied;
  cutOut.alpha.convertTo(a, CV_32F, 1.0 / 255.0);
  cutOut.bgr.convertTo(colour, CV_32FC3);
  cv::Mat a3;
  cv::merge(std::vector<cv::Mat>{a, a, a}, a3);
  premultiplied = colour.mul(a3);
  const int interpolation = scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR;
  cv::Mat premultipliedScaled, alphaScaled;
  cv::resize(premultiplied, premultipliedScaled, size, 0, 0, interpolation);
  cv::resize(a, alphaScaled, size, 0, 0, interpolation);
  if (mirrored) {
    cv::flip(premultipliedScaled, premultipliedScaled, 1);
    cv::flip(alphaScaled, alphaScaled, 1);
  }
  Scaled scaled;
  scaled.colour = cv::Mat(size, CV_32FC3, cv::Scalar::all(0));
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const float weight = alphaScaled.at<float>(y, x);
      if (weight > 1e-6f)
        scaled.colour.at<cv::Vec3f>(y, x) = premultipliedScaled.at<cv::Vec3f>(y, x) / weight;
    }
  alphaScaled.convertTo(scaled.alpha, CV_8U, 255.0);
  return scaled;
}

// The frame of the picture where the person stands: `centreX` is the middle of the cut-out,
// its feet (or its lower edge, cut at the bottom) on `floorY`.
cv::Point standing(const cv::Size &scaled, int centreX, int floorY) {
  return {centreX - scaled.width / 2, floorY - scaled.height};
}

cv::Size scaledSize(const CutOut &cutOut, double scale) {
  return {std::max(1, int(std::lround(cutOut.bgr.cols * scale))),
          std::max(1, int(std::lround(cutOut.bgr.rows * scale)))};
}

// The scale, from `least` up, at which the rows of `cutOut` that fit in `shownHeight` (its top
// row first) cover `area` pixels of alpha: a person seen from the knees or the waist up.
double scaleShowing(const CutOut &cutOut, double area, double shownHeight, double least) {
  cv::Mat rows;
  cv::reduce(cutOut.alpha, rows, 1, cv::REDUCE_SUM, CV_64F);
  auto shown = [&](double scale) {
    const int count = std::min(cutOut.alpha.rows, int(shownHeight / scale));
    return cv::sum(rows.rowRange(0, std::max(count, 0)))[0] / 255.0 * scale * scale;
  };
  double low = least, high = least;
  while (shown(high) < area && high < 8 * least)
    high *= 1.25;
  for (int step = 0; step < 30; ++step) {
    const double middle = 0.5 * (low + high);
    (shown(middle) < area ? low : high) = middle;
  }
  return high;
}

// The visible part of each person after all pastes: its own alpha less what later pastes cover.
std::vector<cv::Mat> visibleParts(const std::vector<cv::Mat> &own) {
  std::vector<cv::Mat> visible;
  for (size_t i = 0; i < own.size(); ++i) {
    cv::Mat part;
    own[i].convertTo(part, CV_32F, 1.0 / 255.0);
    for (size_t later = i + 1; later < own.size(); ++later) {
      cv::Mat cover;
      own[later].convertTo(cover, CV_32F, 1.0 / 255.0);
      part = part.mul(1.0 - cover);
    }
    cv::Mat bytes;
    part.convertTo(bytes, CV_8U, 255.0);
    visible.push_back(bytes);
  }
  return visible;
}

// A cut-out at mid distance in a frame of `size`: its scale (about 70 % of the frame's height)
// and the floor its feet (or lower edge) stand on.
struct MidPlacement {
  double scale;
  int floorY;
};

MidPlacement midPlacement(const CutOut &cutOut, cv::Size size) {
  const double height = cutOut.cutAtBottom ? 0.75 : 0.7;
  return {height * size.height / cutOut.bgr.rows,
          cutOut.cutAtBottom ? size.height : int(0.96 * size.height)};
}

} // namespace

std::vector<CutOut> cutOuts(const std::string &name, const cv::Mat &bgr, const cv::Mat &matte,
                            int people, const std::vector<std::vector<cv::Point>> &leaveOut) {
  if (bgr.type() != CV_8UC3 || matte.type() != CV_8UC1 || bgr.size() != matte.size())
    throw std::invalid_argument("cutOuts: an 8-bit BGR photograph and its 8-bit matte");
  cv::Mat alpha = matte.clone();
  if (!leaveOut.empty())
    cv::fillPoly(alpha, leaveOut, cv::Scalar(0));

  cv::Mat components, stats, centroids;
  const int count =
      cv::connectedComponentsWithStats(alpha >= 128, components, stats, centroids, 8, CV_32S);
  std::vector<int> order;
  for (int i = 1; i < count; ++i)
    order.push_back(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
  });
  order.resize(std::min<size_t>(order.size(), size_t(std::max(people, 0))));
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return stats.at<int>(a, cv::CC_STAT_LEFT) < stats.at<int>(b, cv::CC_STAT_LEFT);
  });

  const cv::Mat near = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(17, 17));
  std::vector<CutOut> cut;
  for (size_t i = 0; i < order.size(); ++i) {
    cv::Mat region;
    cv::dilate(components == order[i], region, near);
    cv::Mat own = cv::Mat::zeros(alpha.size(), CV_8U);
    alpha.copyTo(own, region);
    for (int other : order)
      if (other != order[i])
        own.setTo(0, components == other);
    const cv::Rect box = cv::boundingRect(own > 0);
    CutOut person;
    person.name = order.size() > 1 ? name + "-" + std::to_string(i + 1) : name;
    person.bgr = bgr(box).clone();
    person.alpha = own(box).clone();
    // Person pixels on the photograph's last two rows: the person goes on below its edge.
    const cv::Mat bottom = own.rowRange(std::max(0, own.rows - 2), own.rows);
    person.cutAtBottom = cv::countNonZero(bottom >= 128) > 2;
    cut.push_back(std::move(person));
  }
  return cut;
}

cv::Mat coverFrame(const cv::Mat &bgr, cv::Size size) {
  const double scale = std::max(double(size.width) / bgr.cols, double(size.height) / bgr.rows);
  const cv::Size covering(std::max(size.width, int(std::ceil(bgr.cols * scale))),
                          std::max(size.height, int(std::ceil(bgr.rows * scale))));
  cv::Mat scaled;
  cv::resize(bgr, scaled, covering, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  const cv::Rect middle((covering.width - size.width) / 2, (covering.height - size.height) / 2,
                        size.width, size.height);
  return scaled(middle).clone();
}

void paste(cv::Mat &bgr, cv::Mat &label, const CutOut &cutOut, double scale, cv::Point at,
           bool mirrored, cv::Mat *own) {
  CV_Assert(bgr.type() == CV_8UC3 && label.type() == CV_8UC1 && bgr.size() == label.size());
  const Scaled scaled = scaleCutOut(cutOut, scale, mirrored);
  if (own)
    *own = cv::Mat::zeros(bgr.size(), CV_8U);
  const cv::Rect placed(at, scaled.alpha.size());
  const cv::Rect inFrame = placed & cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (inFrame.empty())
    return;
  for (int y = inFrame.y; y < inFrame.y + inFrame.height; ++y)
    for (int x = inFrame.x; x < inFrame.x + inFrame.width; ++x) {
      const int sy = y - at.y, sx = x - at.x;
      const int a = scaled.alpha.at<uint8_t>(sy, sx);
      if (own)
        own->at<uint8_t>(y, x) = uint8_t(a);
      if (a == 0)
        continue;
      const float weight = a / 255.0f;
      const cv::Vec3f &colour = scaled.colour.at<cv::Vec3f>(sy, sx);
      cv::Vec3b &pixel = bgr.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        pixel[c] = cv::saturate_cast<uint8_t>(colour[c] * weight + pixel[c] * (1.0f - weight));
      uint8_t &l = label.at<uint8_t>(y, x);
      l = uint8_t(a + (l * (255 - a) + 127) / 255);
    }
}

const char *distanceName(Distance distance) {
  switch (distance) {
  case Distance::Far:
    return "far";
  case Distance::Mid:
    return "mid";
  case Distance::Close:
    break;
  }
  return "close";
}

Distance distanceOfShare(double share) {
  return share < 0.05 ? Distance::Far : share < 0.20 ? Distance::Mid : Distance::Close;
}

std::vector<Composite> makeComposites(const std::vector<CutOut> &cutOuts,
                                      const std::vector<Background> &backgrounds, cv::Size size,
                                      int count, uint64_t seed) {
  if (cutOuts.empty() || backgrounds.empty())
    throw std::invalid_argument("makeComposites: no cut-outs or no backgrounds");
  std::vector<size_t> whole; // cut-outs whole to the feet, for far people
  for (size_t i = 0; i < cutOuts.size(); ++i)
    if (!cutOuts[i].cutAtBottom)
      whole.push_back(i);

  // The distances of two people, in turn.
  const Distance pairs[][2] = {
      {Distance::Far, Distance::Mid},   {Distance::Mid, Distance::Mid},
      {Distance::Mid, Distance::Close}, {Distance::Far, Distance::Far},
      {Distance::Far, Distance::Close}, {Distance::Close, Distance::Close}};
  cv::RNG rng(seed);
  const size_t backgroundStart = size_t(rng.uniform(0, int(backgrounds.size())));
  std::vector<Composite> composites;
  int single = 0, pair = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<Distance> distances;
    if (i % 3 == 2) {
      const auto &two = pairs[pair++ % (sizeof pairs / sizeof pairs[0])];
      distances = {two[0], two[1]};
    } else {
      distances = {Distance(single++ % 3)};
    }
    // The farther person first: the nearer one is pasted over it.
    std::stable_sort(distances.begin(), distances.end(),
                     [](Distance a, Distance b) { return int(a) < int(b); });

    const Background &background = backgrounds[(backgroundStart + size_t(i)) % backgrounds.size()];
    Composite composite;
    char name[32];
    std::snprintf(name, sizeof name, "%dx%d-%02d", size.width, size.height, i);
    composite.name = name;
    composite.background = background.name;
    composite.bgr = coverFrame(background.bgr, size);
    composite.label = cv::Mat::zeros(size, CV_8U);
    std::vector<cv::Mat> own;
    std::vector<std::string> names;
    const int slots = int(distances.size());
    for (int person = 0; person < slots; ++person) {
      const Distance distance = distances[size_t(person)];
      const bool needWhole = distance == Distance::Far && !whole.empty();
      const size_t pick = needWhole ? whole[size_t(rng.uniform(0, int(whole.size())))]
                                    : size_t(rng.uniform(0, int(cutOuts.size())));
      const CutOut &cut = cutOuts[pick];
      const ShareRange range = shareRange(distance);
      const double target = rng.uniform(range.low, range.high);
      double scale = std::sqrt(target * size.area() / std::max(1.0, alphaSum(cut.alpha)));
      cv::Size scaled = scaledSize(cut, scale);
      int floorY;
      if (scaled.height <= (cut.cutAtBottom ? 0.95 : 0.9) * size.height) {
        // A cut-out cut at the bottom stands on the frame's lower edge, a whole one on a floor
        // farther down the frame the nearer it is.
        const double nearest = distance == Distance::Far ? 0.55 : 0.85;
        floorY = cut.cutAtBottom
                     ? size.height
                     : std::max(scaled.height,
                                int(std::lround(rng.uniform(nearest, 0.99) * size.height)));
      } else {
        // Taller than the frame: the head near its top and the frame's lower edge across the
        // legs or the chest, the person larger, so that what the frame shows covers the share
        // drawn.
        const double headY = rng.uniform(0.02, 0.08) * size.height;
        scale = scaleShowing(cut, target * size.area(), size.height - headY, scale);
        scaled = scaledSize(cut, scale);
        floorY = int(std::lround(headY)) + scaled.height;
      }
      // Each person in a slot of its own across the frame (the middle when alone).
      const double slotLeft = double(size.width) * person / slots;
      const double slotWidth = double(size.width) / slots;
      const double half = 0.5 * std::min<double>(scaled.width, slotWidth);
      const int centreX =
          int(std::lround(rng.uniform(slotLeft + half, slotLeft + slotWidth - half + 1e-9)));
      const bool mirrored = rng.uniform(0, 2) == 1;
      cv::Mat alone;
      paste(composite.bgr, composite.label, cut, scale, standing(scaled, centreX, floorY), mirrored,
            &alone);
      own.push_back(alone);
      names.push_back(cut.name);
    }
    const std::vector<cv::Mat> visible = visibleParts(own);
    for (size_t person = 0; person < visible.size(); ++person) {
      PastedPerson pasted;
      pasted.cutOut = names[person];
      pasted.share = alphaSum(visible[person]) / double(size.area());
      pasted.distance = distanceOfShare(pasted.share);
      pasted.visible = visible[person];
      composite.people.push_back(std::move(pasted));
    }
    composites.push_back(std::move(composite));
  }
  return composites;
}

std::vector<Sequence> makeSequences(const cv::Mat &room, const CutOut &person, const CutOut &second,
                                    cv::Size size, uint64_t seed) {
  const cv::Mat empty = coverFrame(room, size);
  const MidPlacement first = midPlacement(person, size);
  const MidPlacement other = midPlacement(second, size);
  const cv::Size firstSize = scaledSize(person, first.scale);
  const int width = size.width;

  // The room with these people standing at these middles, later ones in front.
  struct At {
    const CutOut *cut;
    MidPlacement placement;
    int centreX;
  };
  auto draw = [empty](const std::vector<At> &people) {
    SequenceFrame frame;
    frame.bgr = empty.clone();
    frame.label = cv::Mat::zeros(empty.size(), CV_8U);
    std::vector<cv::Mat> own;
    for (const At &at : people) {
      cv::Mat alone;
      const cv::Size scaled = scaledSize(*at.cut, at.placement.scale);
      paste(frame.bgr, frame.label, *at.cut, at.placement.scale,
            standing(scaled, at.centreX, at.placement.floorY), false, &alone);
      own.push_back(alone);
    }
    frame.people = visibleParts(own);
    return frame;
  };
  auto lerp = [](double from, double to, double t) {
    return int(std::lround(from + (to - from) * t));
  };

  std::vector<Sequence> sequences;
  const int outLeft = -firstSize.width / 2 - 2, outRight = width + firstSize.width / 2 + 2;

  {
    // Walks in over frames 30..59 from just outside the left edge to 40 % of the width.
    const int goal = int(0.4 * width);
    auto centreAt = [=](int t) {
      return t < 30 ? outLeft : t < 60 ? lerp(outLeft, goal, (t - 29) / 30.0) : goal;
    };
    Sequence enter{"enter", 120, 0, nullptr, nullptr};
    for (int t = 30; t < 120; ++t)
      if (centreAt(t) - firstSize.width / 2 >= 0) {
        enter.eventFrame = t;
        break;
      }
    enter.frame = [=](int t) {
      if (t < 30)
        return draw({});
      return draw({{&person, first, centreAt(t)}});
    };
    enter.repeats = [](int t) { return t < 30 ? 0 : t < 60 ? t : 60; };
    sequences.push_back(enter);
  }
  {
    const int middle = width / 2;
    Sequence cut{"leave-cut", 150, 60, nullptr, [](int t) { return t < 60 ? 0 : 60; }};
    cut.frame = [=](int t) {
      if (t >= 60)
        return draw({});
      return draw({{&person, first, middle}});
    };
    sequences.push_back(cut);
  }
  {
    const int middle = width / 2;
    auto centreAt = [=](int t) {
      return t < 30 ? middle : lerp(middle, outRight, std::min(1.0, (t - 29) / 30.0));
    };
    Sequence out{"walk-out", 150, 60, nullptr, nullptr};
    for (int t = 30; t < 150; ++t)
      if (centreAt(t) - firstSize.width / 2 >= width) {
        out.eventFrame = t;
        break;
      }
    out.frame = [=](int t) { return draw({{&person, first, centreAt(t)}}); };
    const int gone = out.eventFrame;
    out.repeats = [gone](int t) { return t < 30 ? 0 : t < gone ? t : gone; };
    sequences.push_back(out);
  }
  for (const bool noisy : {false, true}) {
    const int middle = width / 2;
    const double sway = 0.06 * width;
    auto centreAt = [=](int t) {
      return t < 60 ? int(std::lround(middle + sway * std::sin(2 * M_PI * t / 30.0))) : middle;
    };
    // Still and noisy, the 30 fields of noise from frame 60 on come again and again.
    auto repeats = [noisy](int t) { return t < 60 ? t : noisy ? 60 + (t - 60) % 30 : 60; };
    Sequence still{noisy ? "still-noisy" : "still", 210, 60, nullptr, repeats};
    still.frame = [=](int t) {
      SequenceFrame frame = draw({{&person, first, centreAt(t)}});
      if (noisy) {
        cv::RNG rng(seed + uint64_t(repeats(t)));
        cv::Mat noise(frame.bgr.size(), CV_32FC3);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
        cv::Mat shown;
        frame.bgr.convertTo(shown, CV_32FC3);
        shown += noise;
        shown.convertTo(frame.bgr, CV_8UC3);
      }
      return frame;
    };
    sequences.push_back(still);
  }
  {
    const int standingX = int(0.3 * width);
    auto centreAt = [=](int t) { return lerp(outLeft, outRight, t / 119.0); };
    Sequence two{"two-people", 120, 30, nullptr, [](int t) { return t; }};
    two.frame = [=](int t) {
      return draw({{&second, other, standingX}, {&person, first, centreAt(t)}});
    };
    sequences.push_back(two);
  }
  return sequences;
}

} // namespace sorrelcut::quality
