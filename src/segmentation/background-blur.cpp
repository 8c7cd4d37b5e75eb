#include "segmentation/background-blur.h"

#include <algorithm>
#include <cmath>

#include <graphics/vec4.h>

#include "base/plugin-support.h"

namespace {

// The passes that run on the half-size copy, the later ones running on the quarter-size copy.
// A wide blur (from WIDE_BLUR_PASSES on) keeps fewer there: its later passes sample far enough
// apart for the quarter-size copy, and the half-size draws are most of the work. The focal blur
// keeps two for the pixels near the sharp band, which get only the first few passes.
constexpr int HALF_SIZE_PASSES = 3;
constexpr int WIDE_BLUR_PASSES = 8;
constexpr int WIDE_BLUR_HALF_SIZE_PASSES = 1;
constexpr int WIDE_FOCAL_BLUR_HALF_SIZE_PASSES = 2;
// Up to this many passes the blur runs at the frame's size: the copies would cost as much.
constexpr int FULL_SIZE_PASSES = 2;
// A pass on the quarter-size copy takes up the next passes while their spread together stays
// at most this many times the spread so far.
constexpr double MERGED_SPREAD = 2.0;

// Spread per axis, in squared pixels, that the steps between the sizes add: a reduction to half
// size takes the mean of 2 x 2 texels (a quarter of a texel of the finer copy); an enlargement
// samples the coarser copy bilinearly where the finer copy's texel centres fall between its
// own (averaged over those phases: 3/16 of a coarse texel at half size, 11/64 at quarter size).
constexpr double HALF_REDUCTION = 0.25;
constexpr double QUARTER_REDUCTION = 1.0;
constexpr double HALF_ENLARGEMENT = 0.75;
constexpr double QUARTER_ENLARGEMENT = 2.75;
// Quarter size to half size, the first step of the focal blur's way back.
constexpr double QUARTER_TO_HALF_ENLARGEMENT = 3.0;

constexpr const char *TECH_KAWASE = "Draw";
constexpr const char *TECH_KAWASE_FOCAL = "DrawFocalBlur";
constexpr const char *TECH_FOCAL_BLEND = "DrawFocalBlend";

// Spread of full-size pass i: its samples fall (i + 0.5) pixels away, between pixels i and
// i + 1 on either side.
double fullSizePassVariance(int index) {
  return kawasePassVariance(index + 0.5);
}

struct Size {
  uint32_t width, height;
};

// The copies' sizes: halved (rounded up) per level, never below 1.
Size levelSize(uint32_t width, uint32_t height, int level) {
  Size size{width, height};
  for (int i = 0; i < level; ++i)
    size = {std::max(1u, (size.width + 1) / 2), std::max(1u, (size.height + 1) / 2)};
  return size;
}

} // namespace

double kawasePassVariance(double offset) {
  // Between the texels k and k + 1 at fraction f on each side: k^2 (1 - f) + (k + 1)^2 f.
  offset = std::max(offset, 0.0);
  const double k = std::floor(offset);
  return k * k + (offset - k) * (2.0 * k + 1.0);
}

double kawaseOffsetForVariance(double variance) {
  // The spread grows linearly in the offset between whole texels, from k^2 to (k + 1)^2.
  variance = std::max(variance, 0.0);
  const double k = std::floor(std::sqrt(variance));
  return k + (variance - k * k) / (2.0 * k + 1.0);
}

BlurPlan planBackgroundBlur(int passes, bool focal) {
  BlurPlan plan;
  if (passes <= 0)
    return plan;
  if (passes <= FULL_SIZE_PASSES) {
    for (int i = 0; i < passes; ++i)
      plan.passes.push_back({0, static_cast<float>(i + 0.5), i});
    return plan;
  }
  const int halfSizePasses = passes < WIDE_BLUR_PASSES ? HALF_SIZE_PASSES
                             : focal                   ? WIDE_FOCAL_BLUR_HALF_SIZE_PASSES
                                                       : WIDE_BLUR_HALF_SIZE_PASSES;
  plan.deepestLevel = passes > halfSizePasses ? 2 : 1;
  double total = 0.0;
  for (int i = 0; i < passes; ++i)
    total += fullSizePassVariance(i);
  double steps = HALF_REDUCTION;
  if (plan.deepestLevel == 2)
    steps += QUARTER_REDUCTION +
             (focal ? QUARTER_TO_HALF_ENLARGEMENT + HALF_ENLARGEMENT : QUARTER_ENLARGEMENT);
  else
    steps += HALF_ENLARGEMENT;
  // The passes give up in proportion what the steps between the sizes add.
  const double scale = std::max(0.0, (total - steps) / total);
  double sofar = steps * scale; // the spread before the pass being planned, squared pixels
  for (int i = 0; i < passes;) {
    const int level = i < halfSizePasses ? 1 : 2;
    const double texel = level == 1 ? 2.0 : 4.0; // pixels
    double variance = fullSizePassVariance(i) * scale;
    int count = 1;
    while (level == 2 && i + count < passes &&
           variance + fullSizePassVariance(i + count) * scale <= MERGED_SPREAD * sofar) {
      variance += fullSizePassVariance(i + count) * scale;
      ++count;
    }
    const double offset = kawaseOffsetForVariance(variance / (texel * texel));
    plan.passes.push_back({level, static_cast<float>(offset), i, count});
    sofar += variance;
    i += count;
  }
  return plan;
}

gs_texture_t *BackgroundBlur::blur(const KawaseBlurEffect &effect, gs_texture_t *picture,
                                   gs_texture_t *mask, uint32_t width, uint32_t height,
                                   const BackgroundBlurParams &params) {
  const BlurPlan plan = planBackgroundBlur(params.passes, params.focal);
  if (plan.passes.empty() || !effect.effect || !picture || width == 0 || height == 0)
    return nullptr;
  if (!result_)
    result_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  for (auto &level : targets_)
    for (gs_texrender_t *&target : level)
      if (!target)
        target = gs_texrender_create(GS_BGRA, GS_ZS_NONE);

  // What one draw needs beyond its input: the pass it stands for (-1 for the steps between
  // the sizes), the first pass of its copy, and for a blend the finer copy and the first pass
  // of the coarser one.
  struct Step {
    int index = -1;
    int firstIndex = -1;
    int count = 1;
    gs_texture_t *finer = nullptr;
    int blendFrom = 0;
  };
  // One draw of `input` (of size `from`) into `target` at `to`, the samples `offset` texels of
  // the input away. The pass overwrites the target: no blending, no clearing needed. The host
  // forgets an effect's parameter values at the end of each technique, so every draw sets all.
  auto draw = [&](gs_texrender_t *target, Size to, gs_texture_t *input, Size from, float offset,
                  const char *technique, const Step &step) -> gs_texture_t * {
    gs_texrender_reset(target);
    if (!gs_texrender_begin(target, to.width, to.height)) {
      obs_log(LOG_INFO, "Could not open background blur texrender!");
      return nullptr;
    }
    gs_effect_set_texture(effect.image, input);
    gs_effect_set_texture(effect.finer, step.finer ? step.finer : picture);
    gs_effect_set_texture(effect.focalMask, mask);
    gs_effect_set_float(effect.xOffset, offset / static_cast<float>(from.width));
    gs_effect_set_float(effect.yOffset, offset / static_cast<float>(from.height));
    gs_effect_set_int(effect.blurIter, step.index);
    gs_effect_set_int(effect.blurTotal, params.passes);
    gs_effect_set_int(effect.blurFirstIter, step.firstIndex);
    gs_effect_set_int(effect.blurIterCount, step.count);
    gs_effect_set_int(effect.blendFrom, step.blendFrom);
    gs_effect_set_float(effect.blurFocusPoint, params.focusPoint);
    gs_effect_set_float(effect.blurFocusDepth, params.focusDepth);
    gs_ortho(0.0f, static_cast<float>(to.width), 0.0f, static_cast<float>(to.height), -100.0f,
             100.0f);
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    while (gs_effect_loop(effect.effect, technique))
      gs_draw_sprite(input, 0, to.width, to.height);
    gs_blend_state_pop();
    gs_texrender_end(target);
    return gs_texrender_get_texture(target);
  };

  const char *passTechnique = params.focal ? TECH_KAWASE_FOCAL : TECH_KAWASE;
  const Size full{width, height};

  if (plan.deepestLevel == 0) {
    // The passes at the frame's size, each on the previous one's result; the last one writes
    // the result. The first takes over in one step, as on a copy (see below).
    gs_texture_t *current = picture;
    for (size_t p = 0; p < plan.passes.size() && current; ++p) {
      const BlurPass &pass = plan.passes[p];
      gs_texrender_t *target = p + 1 == plan.passes.size() ? result_ : targets_[0][p % 2];
      current = draw(target, full, current, full, pass.offset, passTechnique, {pass.index, 0});
    }
    return current;
  }

  // Reductions and enlargements sample the background only, as the passes do, with every
  // pixel taking part in full. The copy of each level is drawn in turn into its two targets;
  // `drawn[level]` is the one holding its latest state.
  int drawn[3] = {0, 0, 0};
  gs_texture_t *copy[3] = {picture, nullptr, nullptr};
  for (int level = 1; level <= plan.deepestLevel; ++level) {
    const Size size = levelSize(width, height, level);
    copy[level] = draw(targets_[level][0], size, copy[level - 1],
                       levelSize(width, height, level - 1), 0.5f, TECH_KAWASE, {});
    if (!copy[level])
      return nullptr;
    int first = -1;
    for (const BlurPass &pass : plan.passes) {
      if (pass.level != level)
        continue;
      // The first pass of a copy takes over in one step wherever a pixel has it at all: the
      // way back blends the copy in by the pixel's share of that pass.
      if (first < 0)
        first = pass.index;
      const int next = 1 - drawn[level];
      copy[level] = draw(targets_[level][next], size, copy[level], size, pass.offset, passTechnique,
                         {pass.index, first, pass.count});
      if (!copy[level])
        return nullptr;
      drawn[level] = next;
    }
  }

  // The even blur is enlarged by the compositing's own bilinear sampling: the copy's texels at
  // the silhouette hold background colours (the reductions and the passes sample nothing else),
  // so no person colour comes back with it.
  const int deepest = plan.deepestLevel;
  if (!params.focal)
    return copy[deepest];
  // The focal blur climbs back to the half-size copy, blending each coarser copy over the finer
  // one by the pixel's share of the passes the coarser copy holds. The compositing blends the
  // half-size copy over the picture by the pixel's share of the first pass, so the sharp band
  // and the person keep the picture itself.
  gs_texture_t *coarse = copy[deepest];
  for (int level = deepest - 1; level >= 1 && coarse; --level) {
    Step blend;
    blend.finer = copy[level];
    blend.blendFrom = -1;
    for (const BlurPass &pass : plan.passes)
      if (pass.level == level + 1 && blend.blendFrom < 0)
        blend.blendFrom = pass.index;
    gs_texrender_t *target = targets_[level][1 - drawn[level]];
    coarse = draw(target, levelSize(width, height, level), coarse,
                  levelSize(width, height, level + 1), 0.0f, TECH_FOCAL_BLEND, blend);
  }
  return coarse;
}

void BackgroundBlur::release() {
  gs_texrender_destroy(result_);
  result_ = nullptr;
  for (auto &level : targets_)
    for (gs_texrender_t *&target : level) {
      gs_texrender_destroy(target);
      target = nullptr;
    }
}
