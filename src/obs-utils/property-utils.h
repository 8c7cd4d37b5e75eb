#pragma once

// Pieces of property pages that both filters share.

#include <string>

#include <obs-module.h>

// `pattern` with every `placeholder` replaced by `value`, inserted as it stands: no pattern
// syntax in `value` is interpreted, and a placeholder inside `value` is not replaced again.
std::string replace_placeholder(const std::string &pattern, const std::string &placeholder,
                                const std::string &value);

// Adds the row "model_missing" (an information text) after the network list `models` of the
// setting "model_select": shown only while the chosen network's file is not installed, naming
// the file and the folder it belongs in, so nobody has to read the log to learn why nothing
// happens. `filter` is the filter's own source (may be null, e.g. for the type's defaults); the
// choice is read from its settings, and followed as the user changes the list.
void add_model_missing_row(obs_properties_t *props, obs_property_t *models, obs_source_t *filter);
