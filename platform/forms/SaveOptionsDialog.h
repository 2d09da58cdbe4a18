// The compression-options dialog that AVISaveOptions shows: the codec, its quality, the
// key-frame interval and the data rate.
#pragma once

#include "avifile/AVIFile.h"

namespace forms {

// Shows the dialog for one stream, filled from `options`. OK writes the choices back and answers
// true; Cancel, Escape and the window's close button leave `options` as it was and answer false.
bool ShowSaveOptionsDialog(const AVISaveOptionsRequest& request, AVICOMPRESSOPTIONS& options);

// Makes ShowSaveOptionsDialog the dialog of AVISaveOptions.
void InstallSaveOptionsDialog();

} // namespace forms
