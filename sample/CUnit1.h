// The sample's main form: Open, Capture, Time Capture and Exit over one capture component, with
// Space as a system-wide key that shows and hides the dialog.
#pragma once

#include "QVR_SC.h"
#include "forms/Forms.h"

#include <cstdint>

namespace CUnit1 {

class TMAIN : public forms::TForm {
  VCL_CLASS(TMAIN)

  explicit TMAIN(vcl::TComponent* owner);

  forms::TButton* Button1 = nullptr;
  forms::TButton* Button2 = nullptr;
  forms::TButton* Button3 = nullptr;
  forms::TButton* Button4 = nullptr;
  QVR_SC::TQVR_SCRCAP* QVR_SCRCAP1 = nullptr;

  void FormCreate(vcl::TObject* Sender);
  void Button1Click(vcl::TObject* Sender);
  void Button2Click(vcl::TObject* Sender);
  void Button3Click(vcl::TObject* Sender);
  void Button4Click(vcl::TObject* Sender);
  void QVR_SCRCAP1Timer(vcl::TObject* Sender);
  void QVR_SCRCAP1HotKey(vcl::TObject* Sender, std::int32_t Index);
};

// The form, once the application has created it.
inline TMAIN* MAIN = nullptr;

// The result code of the form's latest OpenAVI, CaptureScreen or CloseAVI.
inline std::int32_t LastResult = 0;

} // namespace CUnit1
