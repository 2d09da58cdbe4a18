object MAIN: TMAIN
  Left = 277
  Top = 141
  BorderStyle = bsDialog
  Caption = 'QVR Screen Capture 1.0'
  ClientHeight = 113
  ClientWidth = 217
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  Hint = 'Press Spacebar to SHOW or HIDE application.'
  Position = poScreenCenter
  ShowHint = True
  Visible = True
  OnCreate = FormCreate
  object Button1: TButton
    Left = 7
    Top = 10
    Width = 75
    Height = 25
    Caption = '&Open'
    TabOrder = 0
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 7
    Top = 42
    Width = 75
    Height = 25
    Caption = '&Capture'
    TabOrder = 1
    OnClick = Button2Click
  end
  object Button3: TButton
    Left = 7
    Top = 74
    Width = 75
    Height = 25
    Caption = '&Exit'
    TabOrder = 2
    OnClick = Button3Click
  end
  object Button4: TButton
    Left = 100
    Top = 42
    Width = 109
    Height = 25
    Caption = '&Time Capture'
    TabOrder = 3
    OnClick = Button4Click
  end
  object QVR_SCRCAP1: TQVR_SCRCAP
    TimerEnabled = False
    OnTimer = QVR_SCRCAP1Timer
    TimerThreadPriority = tpTimeCritical
    CaptureCursor = True
    CompressionOptions = True
    AVIFilename = 'tmp.avi'
    HotKeysActive = True
    OnHotKey = QVR_SCRCAP1HotKey
  end
end
