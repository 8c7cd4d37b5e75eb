/*
 * Turns an effect file into a compiled libobs effect plus the parameter handles that a filter's
 * draws set. Each loadEffect overload pairs the parameter names in its file with the fields of its
 * struct and passes that table to one shared loader. The loader compiles the file, looks up the
 * names and sets the effect pointer last, so a non-null effect means every required handle is set.
 */
#include "host/effects.h"

#include <initializer_list>

#include "base/host-text.h"
#include "base/plugin-support.h"

namespace {

struct Param {
  const char *name;
  gs_eparam_t **handle;
  bool optional = false; // an effect without it still loads (the handle stays null)
};

// Loads `file` of the data folder into `effect` and fills every handle of `params`; on any
// failure the effect stays null and the handles with it. A missing file logs nothing: the
// filter draws its source unchanged.
void load(const char *file, gs_effect_t *&effect, std::initializer_list<Param> params) {
  // Cleared before anything can fail, so each early return leaves a uniform null state. An effect
  // still held here would be overwritten, not released.
  effect = nullptr;
  for (const Param &param : params)
    *param.handle = nullptr;
  HostText path(obs_find_module_file(obs_current_module(), file));
  if (!path.text)
    return;
  char *error = nullptr;
  gs_effect_t *loaded = gs_effect_create_from_file(path.text, &error);
  if (!loaded) {
    obs_log(LOG_ERROR, "The effect file %s does not load: %s", file, error ? error : "");
    bfree(error);
    return;
  }
  // The error text is the caller's to free on both paths; bfree accepts null.
  bfree(error);
  for (const Param &param : params) {
    *param.handle = gs_effect_get_param_by_name(loaded, param.name);
    if (!*param.handle && !param.optional) {
      obs_log(LOG_ERROR, "The effect file %s has no parameter \"%s\"", file, param.name);
      // Handles found before the missing one are already set: if "finer" is absent, "image" has
      // its handle by now. All are cleared to match the null effect.
      for (const Param &other : params)
        *other.handle = nullptr;
      gs_effect_destroy(loaded);
      return;
    }
  }
  effect = loaded;
}

} // namespace

void loadEffect(CompositingEffect &e) {
  load("effects/mask_alpha_filter.effect", e.effect,
       {{"image", &e.image},
        {"alphamask", &e.alphaMask},
        {"blurredBackground", &e.blurredBackground},
        {"blurTotal", &e.blurTotal},
        {"blurFocusPoint", &e.blurFocusPoint},
        {"blurFocusDepth", &e.blurFocusDepth},
        {"refineMode", &e.refineMode},
        {"coefficients", &e.coefficients},
        {"frameSize", &e.frameSize},
        {"maskSize", &e.maskSize},
        {"featherSource", &e.featherSource},
        {"featherReach", &e.featherReach},
        {"featherHalf", &e.featherHalf}});
}

void loadEffect(KawaseBlurEffect &e) {
  load("effects/kawase_blur.effect", e.effect,
       {{"image", &e.image},
        {"finer", &e.finer},
        {"focalmask", &e.focalMask},
        {"xOffset", &e.xOffset},
        {"yOffset", &e.yOffset},
        {"blurIter", &e.blurIter},
        {"blurFirstIter", &e.blurFirstIter},
        {"blurIterCount", &e.blurIterCount},
        {"blendFrom", &e.blendFrom},
        {"blurTotal", &e.blurTotal},
        {"blurFocusPoint", &e.blurFocusPoint},
        {"blurFocusDepth", &e.blurFocusDepth}});
}

// The parameter "blendimage" fills the field enhanced. The last two entries may stay null after a
// successful load, so check them before setting them.
void loadEffect(BlendEffect &e) {
  load("effects/blend_images.effect", e.effect,
       {{"blendimage", &e.enhanced},
        {"blendFactor", &e.blendFactor},
        {"gainOffset", &e.gainOffset, true},
        {"visibility", &e.visibility, true}});
}
