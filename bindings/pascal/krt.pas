// SPDX-License-Identifier: MIT
{ krt: the C interface of the krt library (krt.h) for Delphi and Free Pascal.

  One declaration for every function of krt.h: LongInt is C's int and Cardinal its uint32_t
  (32 bits in every mode of both compilers), PByte an unsigned char buffer, PAnsiChar an
  8-bit string. An int out-parameter is an "out LongInt": a 16-bit variable (Integer in Free
  Pascal's default and tp modes is 16 bits) does not compile in its place, so the library
  never writes past one. Every buffer is the caller's, sized as krt.h says.

  After a failed KRTOpenDeviceEx the handle may still hold an open handle (when the link
  opened and the password check failed): close it with KRTCloseDeviceEx when it is not nil.

  Threads: KRTCancel ends a call from another thread. On Linux and the BSDs a Free Pascal
  program that starts threads names the unit cthreads first in its uses clause ("uses
  cthreads, krt;"); without it TThread cannot start. A cancel is never kept for a later
  call: one that comes between two calls is lost (the unit krtclass repeats it until the
  operation it meant has ended).

  Loading at run time: compiled with the symbol KRT_DYNAMIC defined (fpc -dKRT_DYNAMIC, or
  the project's defines) every function is a variable and the program links without the
  library; KrtLoadLibrary loads it (libkrt.so.1 or krt.dll, or the name given) and
  answers False, with the reason in KrtLibraryError, when it is missing, instead of the
  program failing at start.

  Windows: krt.dll (the 32-bit one from 32-bit programs, the 64-bit one from 64-bit
  programs). Linux: libkrt.so (the libkrt-dev package; programs then load libkrt.so.1). }
unit krt;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  KrtLibrary = 'krt.dll';
  KrtRuntimeLibrary = 'krt.dll';
{$ELSE}
  KrtLibrary = 'krt';
  KrtRuntimeLibrary = 'libkrt.so.1';  { what KrtLoadLibrary loads by default }
{$ENDIF}

  { DeviceType }
  DEVICE_USB = 0;
  DEVICE_COM = 1;
  DEVICE_UDISK = 2;

  { Result codes; 1 to 255 are the module's confirmation codes. }
  KRT_OK = 0;
  KRT_ERR_SEND = -1;
  KRT_ERR_RECEIVE = -2;
  KRT_ERR_REPLY = -3;
  KRT_ERR_PARAMETER = -4;
  KRT_ERR_SECURITY_LEVEL = -5;
  KRT_ERR_FILE_CREATE = -6;
  KRT_ERR_FILE_OPEN = -7;
  KRT_ERR_FILE_SIZE = -8;
  KRT_ERR_MEMORY = -9;
  KRT_ERR_CANCELLED = -10;

  KRT_ADDRESS = $FFFFFFFF;      { the module address modules come with }
  KRT_RANDOM_DATA_MAX = 52;     { the most bytes KRTGetRandomData writes }
  KRT_ERROR_TEXT_SIZE = 80;     { the room KRTErr2Str needs }
  KRT_OS_ERROR_TEXT_SIZE = 256; { holds every text of KRTGetLastOsError }
  KRT_TRACE_SENT = 0;
  KRT_TRACE_RECEIVED = 1;

{ krt.h's KRT_API: every function and callback below is stdcall, the convention of the 32-bit
  DLL; on 64-bit systems there is one convention, which stdcall then names. }
type
  PDeviceHandle = Pointer;
  PPDeviceHandle = ^PDeviceHandle;
  { The drive letters KRTGetUDiskNum writes (67 = 'C' .. 90 = 'Z'). }
  TKrtUDiskLetters = array[0..23] of LongInt;

  TKRTProgressCallback = procedure(BytesDone, BytesExpected: LongInt;
    Context: Pointer); stdcall;
  TKRTHandleProgressCallback = procedure(Handle: PDeviceHandle; BytesDone,
    BytesExpected: LongInt; Context: Pointer); stdcall;
  TKRTTraceCallback = procedure(Handle: PDeviceHandle; Direction: LongInt; Bytes: PByte;
    Length: LongInt; Context: Pointer); stdcall;

{ Buffer sizes of the encoders and decoders (krt.h's KRT_*_SIZE and KRT_*_MAX macros). }
function KrtBase64TextSize(N: LongInt): LongInt;
function KrtBase64DecodedMax(C: LongInt): LongInt;
function KrtHexTextSize(N: LongInt): LongInt;
function KrtHexDecodedMax(C: LongInt): LongInt;

{$IFDEF KRT_DYNAMIC}
{$I krt_dynamic.inc}
{$ELSE}
{ -- the functions of krt.h: krt_dynamic.inc is made from them by make_dynamic.py -- }

{ Opening, closing and password check }
function KRTOpenDeviceEx(out Handle: PDeviceHandle; DeviceType, ComPort, BaudMultiplier,
  PacketSizeCode, DeviceIndex: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTCloseDeviceEx(Handle: PDeviceHandle): LongInt; stdcall; external KrtLibrary;
function KRTVfyPwd(Handle: PDeviceHandle; Address: Cardinal;
  Password: PByte): LongInt; stdcall; external KrtLibrary;

{ Mass-storage modules }
function KRTGetUDiskNum(out Letters: TKrtUDiskLetters): LongInt; stdcall; external KrtLibrary;

{ Capture, enrolment and matching }
function KRTGetImage(Handle: PDeviceHandle; Address: Cardinal): LongInt;
  stdcall; external KrtLibrary;
function KRTGenChar(Handle: PDeviceHandle; Address: Cardinal;
  BufferId: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTMatch(Handle: PDeviceHandle; Address: Cardinal;
  out Score: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSearch(Handle: PDeviceHandle; Address: Cardinal; BufferId, StartPage,
  PageCount: LongInt; out PageId, Score: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTHighSpeedSearch(Handle: PDeviceHandle; Address: Cardinal; BufferId, StartPage,
  PageCount: LongInt; out PageId, Score: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTRegModule(Handle: PDeviceHandle; Address: Cardinal): LongInt;
  stdcall; external KrtLibrary;

{ Template library }
function KRTStoreChar(Handle: PDeviceHandle; Address: Cardinal; BufferId,
  PageId: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTLoadChar(Handle: PDeviceHandle; Address: Cardinal; BufferId,
  PageId: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTDelChar(Handle: PDeviceHandle; Address: Cardinal; StartPage,
  PageCount: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTEmpty(Handle: PDeviceHandle; Address: Cardinal): LongInt;
  stdcall; external KrtLibrary;
function KRTTemplateNum(Handle: PDeviceHandle; Address: Cardinal;
  out Count: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTReadIndexTable(Handle: PDeviceHandle; Address: Cardinal; IndexPage: LongInt;
  Table: PByte): LongInt; stdcall; external KrtLibrary;

{ Module configuration and system }
function KRTSetBaud(Handle: PDeviceHandle; Address: Cardinal;
  Baud: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSetSecurLevel(Handle: PDeviceHandle; Address: Cardinal;
  Level: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSetPacketSize(Handle: PDeviceHandle; Address: Cardinal;
  SizeCode: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSetBLS(Handle: PDeviceHandle; Address: Cardinal; Baud, Level,
  SizeCode: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSetPwd(Handle: PDeviceHandle; Address: Cardinal;
  Password: PByte): LongInt; stdcall; external KrtLibrary;
function KRTReadInfo(Handle: PDeviceHandle; Address: Cardinal; NotePage: LongInt;
  Data: PByte): LongInt; stdcall; external KrtLibrary;
function KRTWriteInfo(Handle: PDeviceHandle; Address: Cardinal; NotePage: LongInt;
  Data: PByte): LongInt; stdcall; external KrtLibrary;
function KRTGetRandomData(Handle: PDeviceHandle; Address: Cardinal;
  Random: PByte): LongInt; stdcall; external KrtLibrary;
function KRTDoUserDefine(Handle: PDeviceHandle; Address: Cardinal; SubCode,
  Value: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTSetledsound(Handle: PDeviceHandle; Address: Cardinal; Pattern4, Pattern3,
  Pattern5, StartMask, Steps: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTBurnCode(Handle: PDeviceHandle; Address: Cardinal; Value, Flag,
  Reserved: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTClearT7nFLAG(Handle: PDeviceHandle; Address: Cardinal): LongInt;
  stdcall; external KrtLibrary;
function KRTSleep(Handle: PDeviceHandle; Address: Cardinal): LongInt;
  stdcall; external KrtLibrary;

{ Template, information-page and image transfer }
function KRTSetCharLen(Length: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTGetCharLen(out Length: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTUpChar(Handle: PDeviceHandle; Address: Cardinal; BufferId: LongInt; Data: PByte;
  out Length: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTDownChar(Handle: PDeviceHandle; Address: Cardinal; BufferId: LongInt;
  Data: PByte; Length: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTUpChar2File(Handle: PDeviceHandle; Address: Cardinal; BufferId: LongInt;
  Path: PAnsiChar): LongInt; stdcall; external KrtLibrary;
function KRTDownCharFromFile(Handle: PDeviceHandle; Address: Cardinal; BufferId: LongInt;
  Path: PAnsiChar): LongInt; stdcall; external KrtLibrary;
function KRTReadInfPage(Handle: PDeviceHandle; Address: Cardinal;
  Data: PByte): LongInt; stdcall; external KrtLibrary;
function KRTUpImage(Handle: PDeviceHandle; Address: Cardinal; Image: PByte;
  out ImageSize: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTDownImage(Handle: PDeviceHandle; Address: Cardinal; Image: PByte;
  ImageLength: LongInt): LongInt; stdcall; external KrtLibrary;

{ Host utilities: image geometry, BMP files, encodings, files, texts }
function KRTSetIMGLen(Width, Height: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTGetIMGLen(out Width, Height: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTImgData2BMP(Image: PByte; Path: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
function KRTGetImgDataFromBMP(Reserved: LongInt; Path: PAnsiChar; Image: PByte;
  out ImageSize: LongInt): LongInt; stdcall; external KrtLibrary;
function KRTColorBMP(OutputPath, InputPath: PAnsiChar; ColorMap: LongInt): LongInt;
  stdcall; external KrtLibrary;
function KRTByteTOBase64(Data: PByte; Length: LongInt; Text: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
function KRTBase64TOByte(Text: PAnsiChar; out Length: LongInt; Data: PByte): LongInt;
  stdcall; external KrtLibrary;
function KRTByteToHexstr(Data: PByte; Length: LongInt; Text: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
function KRTHexstrToByte(Text: PAnsiChar; out Length: LongInt; Data: PByte): LongInt;
  stdcall; external KrtLibrary;
function KRTWriteFile(Data: PByte; Length: LongInt; Path: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
function KRTReadFile(Data: PByte; Length: LongInt; Path: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
procedure KRTErr2Str(Code: LongInt; Text: PAnsiChar); stdcall; external KrtLibrary;

{ Window display }
function KRTShowFingerData(Window: Pointer; Image: PByte): LongInt;
  stdcall; external KrtLibrary;
// The window display's X display name (nil: DISPLAY):
function KRTSetDisplayName(Name: PAnsiChar): LongInt; stdcall; external KrtLibrary;

{ Extensions beyond the module functions }
function KRTSetOpenPassword(Password: PByte): LongInt; stdcall; external KrtLibrary;
function KRTSetComPortName(ComPort: LongInt; Path: PAnsiChar): LongInt;
  stdcall; external KrtLibrary;
function KRTSetProgressCallback(Callback: TKRTProgressCallback; Context: Pointer): LongInt;
  stdcall; external KrtLibrary;
function KRTCancel(Handle: PDeviceHandle): LongInt; stdcall; external KrtLibrary;
function KRTSetHandleProgressCallback(Handle: PDeviceHandle;
  Callback: TKRTHandleProgressCallback; Context: Pointer): LongInt;
  stdcall; external KrtLibrary;
function KRTSetTraceCallback(Handle: PDeviceHandle; Callback: TKRTTraceCallback;
  Context: Pointer): LongInt; stdcall; external KrtLibrary;
function KRTGetVersion: LongInt; stdcall; external KrtLibrary;
function KRTGetLastOsError(Text: PAnsiChar; Size: LongInt): LongInt;
  stdcall; external KrtLibrary;

{ -- end of the functions of krt.h -- }
{$ENDIF}

{ The message of a result code, as KRTErr2Str gives it (English, or Chinese in code page
  936 on a Chinese system). }
function KrtErrorText(Code: LongInt): AnsiString;

implementation

{$IFDEF KRT_DYNAMIC}
uses
{$IFDEF FPC}
  dynlibs;
{$ELSE}
  Windows;
{$ENDIF}

var
  KrtLibraryHandle: {$IFDEF FPC}TLibHandle{$ELSE}HMODULE{$ENDIF} = 0;
  KrtLoadError: string = '';
  KrtChosen: string = '';

function KrtLibraryError: string;
begin
  Result := KrtLoadError;
end;

{ Sets Target to the library's function Symbol: False, with the reason, when there is none. }
function Bind(var Target: Pointer; const Symbol: string): Boolean;
begin
{$IFDEF FPC}
  Target := GetProcedureAddress(KrtLibraryHandle, Symbol);
{$ELSE}
  Target := GetProcAddress(KrtLibraryHandle, PChar(Symbol));
{$ENDIF}
  Result := Target <> nil;
  if not Result then
    KrtLoadError := KrtChosen + ' has no function ' + Symbol;
end;

{$DEFINE KRT_BIND_IMPLEMENTATION}
{$I krt_dynamic.inc}

function KrtLoadLibrary(const Name: string): Boolean;
begin
  Result := KrtLibraryHandle <> 0;
  if Result then
    Exit;
  KrtChosen := Name;
  if KrtChosen = '' then
    KrtChosen := KrtRuntimeLibrary;
{$IFDEF FPC}
  KrtLibraryHandle := LoadLibrary(KrtChosen);
{$ELSE}
  KrtLibraryHandle := LoadLibrary(PChar(KrtChosen));
{$ENDIF}
  if KrtLibraryHandle = 0 then
  begin
{$IFDEF FPC}
    KrtLoadError := KrtChosen + ': ' + GetLoadErrorStr;
{$ELSE}
    KrtLoadError := KrtChosen + ': ' + SysErrorMessage(GetLastError);
{$ENDIF}
    Exit;
  end;
  Result := KrtBindAll;
  if not Result then
  begin
    FreeLibrary(KrtLibraryHandle);
    KrtLibraryHandle := 0;
  end;
end;
{$ENDIF}

function KrtBase64TextSize(N: LongInt): LongInt;
begin
  Result := 4 * ((N + 2) div 3) + 1;
end;

function KrtBase64DecodedMax(C: LongInt): LongInt;
begin
  Result := 3 * (C div 4) + (C mod 4 + 1) div 2;
end;

function KrtHexTextSize(N: LongInt): LongInt;
begin
  Result := 2 * N + 1;
end;

function KrtHexDecodedMax(C: LongInt): LongInt;
begin
  Result := (C + 1) div 2;
end;

function KrtErrorText(Code: LongInt): AnsiString;
var
  Text: array[0..KRT_ERROR_TEXT_SIZE - 1] of AnsiChar;
begin
  Text[0] := #0;
  KRTErr2Str(Code, @Text[0]);
  Result := AnsiString(PAnsiChar(@Text[0]));
end;

end.
