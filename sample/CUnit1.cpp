/*
 * Lets the user record the screen through one capture component, driven by buttons, a timer event
 * and a hot key. StaticClass ties the form's fields and handlers to their names, and the
 * constructor registers the component classes and the form file under the class name. FormCreate
 * leaves Button1 as the way in: it opens the file and then enables single and timed capture, and
 * either of these enables Button3. Button3 closes the file and ends the program. The handlers
 * share LastResult, in which positive values are errors.
 */
#include "CUnit1.h"

#include "CUnit1_dfm.h"
#include "vcl/SysUtils.h"

namespace CUnit1 {

namespace {
const char* const kTimeCapture = "&Time Capture";
const char* const kStopTimeCapture = "&Stop Time Capture";

void ShowError(std::int32_t code) {
  forms::ShowMessage("Error =" + vcl::IntToStr(code));
}
} // namespace

const vcl::TClass& TMAIN::StaticClass() {
  using T = TMAIN;
  // Built on the first call and shared by later ones.
  static const vcl::TClass cls = vcl::TClass::Define<T, forms::TForm>("TMAIN")
                                     .Field("Button1", &T::Button1)
                                     .Field("Button2", &T::Button2)
                                     .Field("Button3", &T::Button3)
                                     .Field("Button4", &T::Button4)
                                     .Field("QVR_SCRCAP1", &T::QVR_SCRCAP1)
                                     .Method("FormCreate", &T::FormCreate)
                                     .Method("Button1Click", &T::Button1Click)
                                     .Method("Button2Click", &T::Button2Click)
                                     .Method("Button3Click", &T::Button3Click)
                                     .Method("Button4Click", &T::Button4Click)
                                     .Method("QVR_SCRCAP1Timer", &T::QVR_SCRCAP1Timer)
                                     .Method("QVR_SCRCAP1HotKey", &T::QVR_SCRCAP1HotKey);
  return cls;
}

TMAIN::TMAIN(vcl::TComponent* owner) : TForm(owner) {
  vcl::RegisterClasses({&forms::TButton::StaticClass(), &QVR_SC::TQVR_SCRCAP::StaticClass()});
  forms::RegisterFormFile("TMAIN", kFormFile);
}

void TMAIN::FormCreate(vcl::TObject*) {
  // QVR_SCRCAP1HotKey acts on index 0, this form's one added key.
  QVR_SCRCAP1->AddHotKey(QVR_SC::vkSpace, 0);
  Button2->SetEnabled(false);
  Button3->SetEnabled(false);
  Button4->SetEnabled(false);
  forms::Application().SetShowHint(true);
}

void TMAIN::Button1Click(vcl::TObject*) {
  LastResult = QVR_SCRCAP1->OpenAVI(QVR_SCRCAP1->GetFilename());
  if (LastResult > 0)
    ShowError(LastResult);
  Button1->SetEnabled(false);
  Button2->SetEnabled(true);
  Button4->SetEnabled(true);
}

void TMAIN::Button2Click(vcl::TObject*) {
  LastResult = QVR_SCRCAP1->CaptureScreen();
  if (LastResult > 0)
    ShowError(LastResult);
  Button1->SetEnabled(false);
  Button3->SetEnabled(true);
}

void TMAIN::Button4Click(vcl::TObject*) {
  // The caption is the toggle's state, so it must equal the constant to the letter, ampersand
  // included; any other text takes the stopping branch.
  if (Button4->Caption() == kTimeCapture) {
    QVR_SCRCAP1->SetEnabled(true);
    Button4->SetCaption(kStopTimeCapture);
  } else {
    QVR_SCRCAP1->SetEnabled(false);
    Button4->SetCaption(kTimeCapture);
  }
  Button1->SetEnabled(false);
  Button3->SetEnabled(true);
}

void TMAIN::QVR_SCRCAP1Timer(vcl::TObject*) {
  LastResult = QVR_SCRCAP1->CaptureScreen();
  if (LastResult > 0)
    ShowError(LastResult);
}

void TMAIN::Button3Click(vcl::TObject*) {
  forms::Screen().SetCursor(forms::crHourGlass);
  LastResult = QVR_SCRCAP1->CloseAVI();
  forms::Screen().SetCursor(forms::crDefault);
  // Terminate comes after CloseAVI, so the file is closed before the application is told to end.
  forms::Application().Terminate();
}

void TMAIN::QVR_SCRCAP1HotKey(vcl::TObject*, std::int32_t Index) {
  if (Index == 0)
    SetVisible(!Visible());
}

} // namespace CUnit1
