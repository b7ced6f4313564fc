// SPDX-License-Identifier: MIT
{ The Pascal unit against the library and the simulated module.

    krt_test MODULE-PATH
    krt_test --no-library     (compiled with -dKRT_DYNAMIC, run where no library is)

  Exits 0 when every check passed, 1 otherwise, naming each failed check. }
program krt_test;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
  SysUtils, krt;

{$IFNDEF KRT_DYNAMIC}
const
  { Every function of the unit, so that the linker resolves each one in the library. }
  Functions: array[0..59] of Pointer = (
    @KRTOpenDeviceEx, @KRTCloseDeviceEx, @KRTVfyPwd, @KRTGetUDiskNum, @KRTGetImage,
    @KRTGenChar, @KRTMatch, @KRTSearch, @KRTHighSpeedSearch, @KRTRegModule, @KRTStoreChar,
    @KRTLoadChar, @KRTDelChar, @KRTEmpty, @KRTTemplateNum, @KRTReadIndexTable, @KRTSetBaud,
    @KRTSetSecurLevel, @KRTSetPacketSize, @KRTSetBLS, @KRTSetPwd, @KRTReadInfo,
    @KRTWriteInfo, @KRTGetRandomData, @KRTDoUserDefine, @KRTSetledsound, @KRTBurnCode,
    @KRTClearT7nFLAG, @KRTSleep, @KRTSetCharLen, @KRTGetCharLen, @KRTUpChar, @KRTDownChar,
    @KRTUpChar2File, @KRTDownCharFromFile, @KRTReadInfPage, @KRTUpImage, @KRTDownImage,
    @KRTSetIMGLen, @KRTGetIMGLen, @KRTImgData2BMP, @KRTGetImgDataFromBMP, @KRTColorBMP,
    @KRTByteTOBase64, @KRTBase64TOByte, @KRTByteToHexstr, @KRTHexstrToByte, @KRTWriteFile,
    @KRTReadFile, @KRTErr2Str, @KRTShowFingerData, @KRTSetOpenPassword, @KRTSetComPortName,
    @KRTSetDisplayName, @KRTSetProgressCallback, @KRTCancel, @KRTSetHandleProgressCallback,
    @KRTSetTraceCallback, @KRTGetVersion, @KRTGetLastOsError);
{$ENDIF}

var
  Failures: Integer = 0;
  ProgressCalls: Integer = 0;
  LastDone, LastExpected: Integer;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

procedure ExpectCode(Code, Wanted: Integer; const What: string);
begin
  Expect(Code = Wanted, Format('%s: %d (%s), wanted %d',
    [What, Code, string(KrtErrorText(Code)), Wanted]));
end;

procedure OnProgress(BytesDone, BytesExpected: Integer; Context: Pointer); stdcall;
begin
  Inc(ProgressCalls);
  LastDone := BytesDone;
  LastExpected := BytesExpected;
  Expect(Context = @ProgressCalls, 'the progress context comes back');
end;

procedure HostUtilities;
var
  Data: array[0..2] of Byte;
  Text: array[0..15] of AnsiChar;
  Back: array[0..15] of Byte;
  Length: Integer;
begin
  Data[0] := Ord('f'); Data[1] := Ord('o'); Data[2] := Ord('o');
  ExpectCode(KRTByteTOBase64(@Data[0], 3, @Text[0]), 4, 'Base64 characters');
  Expect(StrPas(PAnsiChar(@Text[0])) = 'Zm9v', 'Base64 of foo');
  Expect(KrtBase64TextSize(3) = 5, 'Base64 text size');
  ExpectCode(KRTBase64TOByte('Zm9v', Length, @Back[0]), 3, 'Base64 decoded');
  Expect((Length = 3) and (Back[2] = Ord('o')), 'Base64 back to foo');
  ExpectCode(KRTByteToHexstr(@Data[0], 3, @Text[0]), 0, 'hex');
  Expect(StrPas(PAnsiChar(@Text[0])) = '666F6F', 'hex of foo');
  Expect(KrtErrorText(2) = 'There is no finger on the sensor', 'text of 2');
  Expect(KRTGetVersion >= 10000, 'library version');
end;

procedure WithModule(Module: PDeviceHandle);
var
  Count, Page, Score, Length, I: Integer;
  Template, Again: array of Byte;
{$IFNDEF KRT_DYNAMIC}
  Width, Height: Integer;
  Image, Back: array of Byte;
{$ENDIF}
begin
  ExpectCode(KRTTemplateNum(Module, KRT_ADDRESS, Count), 0, 'template count');
  Expect(Count = 0, 'an empty library');
  for I := 1 to 2 do
  begin
    ExpectCode(KRTGetImage(Module, KRT_ADDRESS), 0, 'capture');
    ExpectCode(KRTGenChar(Module, KRT_ADDRESS, I), 0, 'features');
  end;
  ExpectCode(KRTRegModule(Module, KRT_ADDRESS), 0, 'combine');
  ExpectCode(KRTStoreChar(Module, KRT_ADDRESS, 1, 7), 0, 'store');
  ExpectCode(KRTSearch(Module, KRT_ADDRESS, 1, 0, 1000, Page, Score), 0, 'search');
  Expect((Page = 7) and (Score >= 20), 'found in page 7');
  ExpectCode(KRTLoadChar(Module, KRT_ADDRESS, 1, 8), 12, 'an empty page');
  ExpectCode(KRTStoreChar(Module, KRT_ADDRESS, 1, 70000), KRT_ERR_PARAMETER, 'page 70000');

  { A template round trip, with the process-wide progress callback. }
  KRTGetCharLen(Length);
  SetLength(Template, Length);
  SetLength(Again, Length);
  KRTSetProgressCallback(OnProgress, @ProgressCalls);
  ExpectCode(KRTUpChar(Module, KRT_ADDRESS, 1, @Template[0], Length), 0, 'upload');
  KRTSetProgressCallback(nil, nil);
  Expect((ProgressCalls > 0) and (LastDone = LastExpected) and (LastExpected = Length),
    'progress of the upload');
  ExpectCode(KRTDownChar(Module, KRT_ADDRESS, 2, @Template[0], Length), 0, 'download');
  ExpectCode(KRTUpChar(Module, KRT_ADDRESS, 2, @Again[0], Length), 0, 'upload again');
  Expect(CompareMem(@Template[0], @Again[0], Length), 'the template came back');

{$IFNDEF KRT_DYNAMIC}
  { An image whose rows differ: the library sends rows last first, so a downloaded image
    read from BMP order comes back reversed. (Not again when loaded at run time: the
    calls are the same, and the image takes seconds on the line.) }
  KRTGetIMGLen(Width, Height);
  SetLength(Image, Width * Height);
  SetLength(Back, Width * Height);
  for I := 0 to Width * Height - 1 do
    Image[I] := ((I div Width) * 16 div Height) shl 4;
  ExpectCode(KRTDownImage(Module, KRT_ADDRESS, @Image[0], Width * Height), 0, 'image down');
  ExpectCode(KRTUpImage(Module, KRT_ADDRESS, @Back[0], Length), 0, 'image up');
  Expect((Length = Width * Height) and (Back[0] = Image[(Height - 1) * Width]) and
    (Back[(Height - 1) * Width] = Image[0]), 'the image rows come back reversed');
{$ENDIF}
end;

var
  Module: PDeviceHandle;
  OsText: array[0..KRT_OS_ERROR_TEXT_SIZE - 1] of AnsiChar;
{$IFNDEF KRT_DYNAMIC}
  I: Integer;
{$ENDIF}
begin
  if ParamCount <> 1 then
  begin
    WriteLn('usage: krt_test MODULE-PATH');
    Halt(2);
  end;
{$IFDEF KRT_DYNAMIC}
  { Loaded at run time: a missing library is reported, not fatal at start. }
  Expect(not KrtLoadLibrary(ParamStr(1) + '.nolib') and
    (Pos(ParamStr(1) + '.nolib', KrtLibraryError) > 0), 'a missing library reported');
  if ParamStr(1) = '--no-library' then
  begin
    if KrtLoadLibrary then
    begin
      WriteLn(KrtRuntimeLibrary, ' is installed on this system: nothing is missing');
      Halt(77);
    end;
    Expect(Pos(KrtRuntimeLibrary, KrtLibraryError) > 0,
      'no ' + KrtRuntimeLibrary + ': ' + KrtLibraryError);
    if Failures > 0 then
      Halt(1);
    WriteLn('missing library reported: ', KrtLibraryError);
    Halt(0);
  end;
  Expect(KrtLoadLibrary, 'the library loads: ' + KrtLibraryError);
  if Failures > 0 then
    Halt(1);
{$ELSE}
  for I := Low(Functions) to High(Functions) do
    Expect(Functions[I] <> nil, 'function resolved');
{$ENDIF}
  HostUtilities;

  Module := nil;
  ExpectCode(KRTSetComPortName(16, PAnsiChar(AnsiString(ParamStr(1) + '.missing'))), 0,
    'port name');
  ExpectCode(KRTOpenDeviceEx(Module, DEVICE_COM, 16, 6, 2, 0), KRT_ERR_SEND, 'missing port');
  Expect(KRTGetLastOsError(@OsText[0], SizeOf(OsText)) = 2, 'ENOENT for a missing port');
  ExpectCode(KRTSetComPortName(16, PAnsiChar(AnsiString(ParamStr(1)))), 0, 'port name');
  { 115200 baud: the image moves at the line's rate }
  ExpectCode(KRTOpenDeviceEx(Module, DEVICE_COM, 16, 12, 2, 0), 0, 'open');
  if Module <> nil then
  begin
    WithModule(Module);
    ExpectCode(KRTCloseDeviceEx(Module), 0, 'close');
  end;
  if Failures > 0 then
  begin
    WriteLn(Failures, ' checks failed');
    Halt(1);
  end;
  WriteLn('all checks passed');
end.
