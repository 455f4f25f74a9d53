#pragma once
// The ids of the controls in the window's and the settings dialog's layouts.
// The numbers are the layouts' own and stay as they are: the two dialogs
// number their controls independently, so an id means nothing without its
// dialog.

namespace kilnar {

// The launcher window (CKilnarDlg).
namespace window_control {
enum : int {
  kPlay = 1,             // "Играть", the skinned play button
  kMinimise = 3,         // title button
  kSignInStatus = 1002,  // hidden sign-in status
  kPage = 1003,          // the web page
  kUnused = 1004,        // hidden, as the layout has it
  kVersionLabel = 1005,  // the game version
  kSettings = 1008,      // title button: the settings dialog
  kLogin = 1015,         // hidden login field
  kPassword = 1019,      // hidden password field
  kSignIn = 1020,        // hidden "Войти"
  kAccount = 1021,       // the account button
  kNewAccount = 1022,    // hidden "Новый аккаунт"
  kRemind = 1023,        // hidden "Напомнить пароль"
  kStatusText = 1029,    // the status line
  kClose = 1033,         // title button
  kProgressBar = 1036,   // the painted bar over the page
  kTitle = 1064,         // hidden large label with the title font
};
}  // namespace window_control

// The settings dialog (COptionsDlg).
namespace options_control {
enum : int {
  kResolution = 1015,
  kFullScreen = 1016,
  kHdr = 1018,
  kPreset = 1019,
  kShadow = 1020,
  kTexture = 1021,
  kViewDistance = 1022,
  kBlur = 1023,
  kStereo = 1024,
  kUiSize = 1025,
  kMouse = 1026,
  kBlood = 1027,
  kSound = 1028,
  kMusic = 1029,
  kLighting = 1030,
  kFilter = 1031,
  kResolutionLabel = 1040,
  kPresetLabel = 1041,
  kFirstHiddenLabel = 1042,  // six hidden labels, 1042..1047
  kBloodLabel = 1048,
  kSoundLabel = 1049,
  kMusicLabel = 1050,
  kMouseLabel = 1051,
  kStereoNote = 1052,
  kCheckGame = 1053,  // "Проверить файлы игры": the launcher's own, not the game's
};
}  // namespace options_control

}  // namespace kilnar
