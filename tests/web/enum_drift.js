// A page script that still uses names the C++ headers no longer have: the enum check must refuse it.
const Ui = ZrvEnums.UiMessage;
const Msg = ZrvEnums.ThreadMessage;
function show(kind) { if (kind === Ui.Title) return Msg.ButtonPressed; return 0; }
