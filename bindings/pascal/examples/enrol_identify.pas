// SPDX-License-Identifier: MIT
{ Enrols a finger into a page of the module's library and identifies it again.

    enrol_identify PORT [PAGE]

  PORT is a COM number (3) or a device path (/dev/ttyUSB0, or the link krt-sim made). }
program enrol_identify;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$IFDEF MSWINDOWS}
  {$APPTYPE CONSOLE}
{$ENDIF}

uses
  SysUtils, krt;

var
  Module: PDeviceHandle;

{ Stops the program with the text of a failed result. }
procedure Check(const What: string; Code: Integer);
begin
  if Code = KRT_OK then
    Exit;
  WriteLn(What, ': ', KrtErrorText(Code), ' (', Code, ')');
  if Module <> nil then
    KRTCloseDeviceEx(Module);
  Halt(1);
end;

{ Waits for a finger and turns its image into features in feature buffer Buffer. }
procedure Capture(Buffer: Integer);
var
  Code: Integer;
begin
  WriteLn('place a finger on the sensor');
  repeat
    Code := KRTGetImage(Module, KRT_ADDRESS);
    if Code = 2 then
      Sleep(50); { no finger yet }
  until Code <> 2;
  Check('capture', Code);
  Check('features', KRTGenChar(Module, KRT_ADDRESS, Buffer));
end;

var
  Port, Page, Found, Score, Code: Integer;
begin
  if ParamCount < 1 then
  begin
    WriteLn('usage: enrol_identify PORT [PAGE]');
    Halt(2);
  end;
  Page := StrToIntDef(ParamStr(2), 0);
  Port := StrToIntDef(ParamStr(1), 0);
  if Port = 0 then
  begin
    Port := 16; { a device path: COM16 stands for it }
    Check('port name', KRTSetComPortName(Port, PAnsiChar(AnsiString(ParamStr(1)))));
  end;
  Module := nil;
  { 57600 baud (6 x 9600), data packets of 128 bytes (code 2) }
  Check('open', KRTOpenDeviceEx(Module, DEVICE_COM, Port, 6, 2, 0));

  Capture(1);
  Capture(2);
  Check('combine', KRTRegModule(Module, KRT_ADDRESS));
  Check('store', KRTStoreChar(Module, KRT_ADDRESS, 1, Page));
  WriteLn('enrolled into page ', Page);

  Capture(1);
  Code := KRTSearch(Module, KRT_ADDRESS, 1, 0, 1000, Found, Score);
  if Code = 9 then
    WriteLn('not found')
  else
  begin
    Check('search', Code);
    WriteLn('identified: page ', Found, ', score ', Score);
  end;
  KRTCloseDeviceEx(Module);
end.
