@echo off
if not exist "c:\zorvik" mkdir C:\zorvik
if not exist "c:\zorvik\local" mkdir C:\zorvik\local
if exist "c:\zorvik\local\install.good" del /q c:\zorvik\local\install.good
if exist "c:\zorvik\local\auth.txt"  del /q c:\zorvik\local\auth.txt
if exist "c:\zorvik\local\fileOnly.txt" del /q c:\zorvik\local\fileOnly.txt
if exist "c:\zorvik\local\exportSuffix.txt" del /q c:\zorvik\local\exportSuffix.txt
echo 20240305:14 > C:\zorvik\local\edgehubVer.txt
echo 20240305:14 > C:\zorvik\local\storescpVer.txt
echo 20240305:14 > C:\zorvik\local\dicomDicVer.txt
sc stop Zorvik_edgehub
sc stop Zorvik_storescp
sc delete Zorvik_edgehub
sc delete Zorvik_storescp
if exist "c:\zorvik\edgehub.exe.SV" del /q c:\zorvik\edgehub.exe.SV
if exist "c:\zorvik\storescp.exe.SV" del /q c:\zorvik\storescp.exe.SV
if exist "c:\zorvik\storescp1.exe.SV" del /q c:\zorvik\storescp1.exe.SV
if exist "c:\zorvik\download.exe.SV" del /q c:\zorvik\download.exe.SV
if exist "c:\zorvik\dcmsend.exe.SV" del /q c:\zorvik\dcmsend.exe.SV
if exist "c:\zorvik\dcmdump.exe.SV" del /q c:\zorvik\dcmdump.exe.SV
if exist "c:\zorvik\ffmpeg.exe.SV" del /q c:\zorvik\ffmpeg.exe.SV
if exist "c:\zorvik\dcmj2pnm.exe.SV" del /q c:\zorvik\dcmj2pnm.exe.SV
if exist "c:\zorvik\dump2dcm.exe.SV" del /q c:\zorvik\dump2dcm.exe.SV
if exist "c:\zorvik\pixscrub.exe.SV" del /q c:\zorvik\pixscrub.exe.SV
if exist "c:\zorvik\frameout.exe.SV" del /q c:\zorvik\frameout.exe.SV
if exist "c:\zorvik\gdcmconv.exe.SV" del /q c:\zorvik\gdcmconv.exe.SV
if exist "c:\zorvik\dcm2pdf.exe.SV" del /q c:\zorvik\dcm2pdf.exe.SV
if exist "c:\zorvik\transcodr.exe.SV" del /q c:\zorvik\transcodr.exe.SV
if exist "c:\zorvik\tagpeek.exe.SV" del /q c:\zorvik\tagpeek.exe.SV
if exist "c:\zorvik\img2dcm.exe.SV" del /q c:\zorvik\img2dcm.exe.SV
if exist "c:\zorvik\edgehub.exe" rename C:\zorvik\edgehub.exe  edgehub.exe.SV
if exist "c:\zorvik\storescp.exe" rename C:\zorvik\storescp.exe  storescp.exe.SV
if exist "c:\zorvik\storescp1.exe" rename C:\zorvik\storescp1.exe  storescp1.exe.SV
if exist "c:\zorvik\download.exe" rename C:\zorvik\download.exe  download.exe.SV
if exist "c:\zorvik\dcmsend.exe" rename C:\zorvik\dcmsend.exe  dcmsend.exe.SV
if exist "c:\zorvik\dcmdump.exe" rename C:\zorvik\dcmdump.exe  dcmdump.exe.SV
if exist "c:\zorvik\ffmpeg.exe" rename C:\zorvik\ffmpeg.exe  ffmpeg.exe.SV
if exist "c:\zorvik\dcmj2pnm.exe" rename C:\zorvik\dcmj2pnm.exe  dcmj2pnm.exe.SV
if exist "c:\zorvik\dump2dcm.exe" rename C:\zorvik\dump2dcm.exe  dump2dcm.exe.SV
if exist "c:\zorvik\pixscrub.exe" rename C:\zorvik\pixscrub.exe  pixscrub.exe.SV
if exist "c:\zorvik\frameout.exe" rename C:\zorvik\frameout.exe  frameout.exe.SV
if exist "c:\zorvik\gdcmconv.exe" rename C:\zorvik\gdcmconv.exe  gdcmconv.exe.SV
if exist "c:\zorvik\dcm2pdf.exe" rename C:\zorvik\dcm2pdf.exe  dcm2pdf.exe.SV
if exist "c:\zorvik\transcodr.exe" rename C:\zorvik\transcodr.exe  transcodr.exe.SV
if exist "c:\zorvik\tagpeek.exe" rename C:\zorvik\tagpeek.exe  tagpeek.exe.SV
if exist "c:\zorvik\img2dcm.exe" rename C:\zorvik\img2dcm.exe  img2dcm.exe.SV
copy /y /b download.exe c:\zorvik
copy /y /b edgehub.exe c:\zorvik
copy /y /b  storescp.exe c:\zorvik
copy /y /b  storescp.exe c:\zorvik\storescp1.exe
copy /y /b  dicom.dic c:\zorvik\local
copy /y /b  dcmsend.exe c:\zorvik\dcmsend.exe
copy /y /b  dcmdump.exe c:\zorvik\dcmdump.exe
copy /y /b  ffmpeg.exe c:\zorvik\ffmpeg.exe
copy /y /b  dcmj2pnm.exe c:\zorvik\dcmj2pnm.exe
copy /y /b  dump2dcm.exe c:\zorvik\dump2dcm.exe
copy /y /b  pixscrub.exe c:\zorvik\pixscrub.exe
copy /y /b  frameout.exe c:\zorvik\frameout.exe
copy /y /b  gdcmconv.exe c:\zorvik\gdcmconv.exe
copy /y /b  dcm2pdf.exe c:\zorvik\dcm2pdf.exe
copy /y /b  transcodr.exe c:\zorvik\transcodr.exe
copy /y /b  tagpeek.exe c:\zorvik\tagpeek.exe
copy /y /b  img2dcm.exe c:\zorvik\img2dcm.exe
if exist "c:\zorvik\local\optimizePixel.txt" del /q c:\zorvik\local\optimizePixel.txt
if exist "c:\zorvik\local\strict_anon.txt" del /q c:\zorvik\local\strict_anon.txt
if exist "c:\zorvik\local\strict_pseud.txt" del /q c:\zorvik\local\strict_pseud.txt
if exist "c:\zorvik\local\keep_uncompressed.txt" del /q c:\zorvik\local\keep_uncompressed.txt
if exist "c:\zorvik\local\high_priority.txt" del /q c:\zorvik\local\high_priority.txt
if exist "c:\zorvik\local\APIallow.txt" del /q c:\zorvik\local\APIallow.txt
sc create Zorvik_edgehub binPath= "C:\zorvik\edgehub -d C:\zorvik\local   -q -U   -p 11112 -n 3 " start= "auto" error= "severe" displayname= "Zorvik_edgehub" depend= tcpip
echo cloud.zorvik.example > C:\zorvik\local\domain.txt
if exist "c:\zorvik\local\receiver.txt" del /q c:\zorvik\local\hosts.txt
if exist "c:\zorvik\local\receiver.txt" del /q c:\zorvik\local\receiver.txt
sc failure Zorvik_edgehub actions= "restart/20" reset= "300"
sc description Zorvik_edgehub "Zorvik communication service (C:\zorvik\edgehub -d C:\zorvik\local     -p 11112 -n 3  -q -U )"
sc create Zorvik_storescp binPath= "C:\zorvik\storescp -od C:\zorvik\local --data-dir C:\zorvik\local -qq 104" start= "auto" error= "severe" displayname= "Zorvik_storescp" depend= tcpip
sc failure Zorvik_storescp actions= "restart/20" reset= "300"
sc description Zorvik_storescp "Zorvik DICOM transfer service (C:\zorvik\storescp -od C:\zorvik\local --data-dir C:\zorvik\local -qq 104 )"
sc start Zorvik_edgehub
sc start Zorvik_storescp
cmd /c "exit /b 0" ::clear the error code
sc queryex Zorvik_edgehub
sc queryex Zorvik_storescp
dir c:\zorvik
dir c:\zorvik\local
exit /b 0
