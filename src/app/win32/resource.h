// Resource ids of the Windows tool (the .rc file and the dialog procedures share them).
#pragma once

#define IDD_SETTINGS 105
#define IDD_PROGRESS 107

#define IDC_PROGRESS_BAR 1000
#define IDC_PORT 40010
#define IDC_SPEED 40011
#define IDC_PARITY_ODD 40012
#define IDC_PARITY_EVEN 40013
#define IDC_PARITY_NONE 40014
#define IDC_TITLE_LINE 40015
#define IDC_STATUS_LINE 40016

// A payload built into the exe: its bytes, its type text and the caption shown before the scan.
#define IDR_PAYLOAD 10000
#define IDS_PAYLOAD_TYPE 10001
#define IDS_PAYLOAD_CAPTION 10002
