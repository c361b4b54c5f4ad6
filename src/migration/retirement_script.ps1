$ErrorActionPreference = 'Stop'

# Retires the old manager (CorvaneManager), or with $RemoveLegacy not $true only inspects whether
# it can be retired. Nothing here comes from outside the script: every path is read from the
# environment, the registry or the file system, and reaches a command through -LiteralPath or a
# .NET call, never inside quoted text.

$LegacyUninstallSubkey = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneManager'
$LegacyRunSubkey = 'Software\Microsoft\Windows\CurrentVersion\Run'
$MakerSigningName = 'Velmora Software Ltd.'
$MakerEarlierSubject = 'CN=Velmora Simulations, O=Velmora, L=Boras, S=Vastergotland, C=SE'

# True when a Run value starts the old manager at $Exe: its path, alone or in double quotes, or in
# double quotes followed by a blank (letter case ignored).
$StartsLegacyManager = {
    param([string]$Value, [string]$Exe)
    $quoted = '"' + $Exe + '"'
    return ($Value -ieq $Exe) -or ($Value -ieq $quoted) -or $Value.StartsWith($quoted + ' ', [StringComparison]::OrdinalIgnoreCase)
}

# True when a certificate's subject name, as DER (SubjectName.RawData), holds at least one common
# name (2.5.4.3) and every one of them is $Maker, whole, in printable ASCII, letter case of ASCII
# letters ignored. Every attribute of every part of the name is read, so the maker's name in an
# organisation or unit counts for nothing and a second, other common name is seen; a name that
# does not read as DER names nobody.
$NamesOnlyMaker = {
    param([byte[]]$Name, [string]$Maker)
    if ($null -eq $Name) {
        return $false
    }
    # The DER element at $At, inside an enclosing one that ends at $End: its tag, where its content
    # starts and where it ends; $null when it does not read or does not fit.
    $element = {
        param([int]$At, [int]$End)
        if ($At + 2 -gt $End) {
            return $null
        }
        $tag = [int]$Name[$At]
        $length = [int]$Name[$At + 1]
        $start = $At + 2
        if (($tag -band 0x1F) -eq 0x1F) {
            return $null
        }
        if ($length -ge 0x80) {
            $count = $length - 0x80
            if (($count -lt 1) -or ($count -gt 3) -or ($start + $count -gt $End)) {
                return $null
            }
            $length = 0
            for ($i = 0; $i -lt $count; $i++) {
                $length = $length * 256 + [int]$Name[$start + $i]
            }
            $start += $count
        }
        if ($start + $length -gt $End) {
            return $null
        }
        return @($tag, $start, ($start + $length))
    }
    $found = 0
    $whole = & $element 0 $Name.Length
    if (($null -eq $whole) -or ($whole[0] -ne 0x30) -or ($whole[2] -ne $Name.Length)) {
        return $false
    }
    $at = $whole[1]
    while ($at -lt $whole[2]) {
        $part = & $element $at $whole[2]
        if (($null -eq $part) -or ($part[0] -ne 0x31)) {
            return $false
        }
        $inner = $part[1]
        while ($inner -lt $part[2]) {
            $attribute = & $element $inner $part[2]
            if (($null -eq $attribute) -or ($attribute[0] -ne 0x30)) {
                return $false
            }
            $type = & $element $attribute[1] $attribute[2]
            if (($null -eq $type) -or ($type[0] -ne 0x06)) {
                return $false
            }
            $value = & $element $type[2] $attribute[2]
            if (($null -eq $value) -or ($value[2] -ne $attribute[2])) {
                return $false
            }
            $commonName = (($type[2] - $type[1]) -eq 3) -and ($Name[$type[1]] -eq 0x55) -and ($Name[$type[1] + 1] -eq 0x04) -and ($Name[$type[1] + 2] -eq 0x03)
            if ($commonName) {
                $found++
                # Bytes per character, for the kinds of value read as text: one for UTF8String
                # and the kinds of single bytes (Numeric, Printable, T61, IA5, Visible and the two
                # time kinds), two for BMPString, four for UniversalString. Only printable ASCII
                # characters can spell the maker's name, so no other character is decoded.
                $width = 0
                if (@(0x0C, 0x12, 0x13, 0x14, 0x16, 0x17, 0x18, 0x1A) -contains $value[0]) {
                    $width = 1
                } elseif ($value[0] -eq 0x1E) {
                    $width = 2
                } elseif ($value[0] -eq 0x1C) {
                    $width = 4
                }
                if (($width -eq 0) -or ((($value[2] - $value[1]) % $width) -ne 0)) {
                    return $false
                }
                $text = ''
                for ($i = $value[1]; $i -lt $value[2]; $i += $width) {
                    for ($j = 0; $j -lt $width - 1; $j++) {
                        if ($Name[$i + $j] -ne 0) {
                            return $false
                        }
                    }
                    $code = [int]$Name[$i + $width - 1]
                    if (($code -lt 0x20) -or ($code -gt 0x7E)) {
                        return $false
                    }
                    $text += [char]$code
                }
                if (-not [string]::Equals($text, $Maker, [StringComparison]::OrdinalIgnoreCase)) {
                    return $false
                }
            }
            $inner = $attribute[2]
        }
        $at = $part[2]
    }
    return $found -gt 0
}

function Resolve-LegacyManagerRoot {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($Path) -or -not ($Path -match '^[A-Za-z]:[\\/]') -or $Path.IndexOf(':', 2) -ge 0) {
        throw 'The old Manager installation location is invalid. Its files have been kept.'
    }
    $full = [System.IO.Path]::GetFullPath($Path).TrimEnd([char[]]@('\', '/'))
    if ([System.IO.Path]::GetFileName($full) -ine 'CorvaneManager') {
        throw 'The old Manager needs a dedicated CorvaneManager folder. Its files have been kept.'
    }
    foreach ($name in @('USERPROFILE', 'APPDATA', 'LOCALAPPDATA', 'SystemRoot')) {
        $value = [Environment]::GetEnvironmentVariable($name)
        if ([string]::IsNullOrEmpty($value)) {
            continue
        }
        $guarded = [System.IO.Path]::GetFullPath($value).TrimEnd([char[]]@('\', '/'))
        if (($guarded -ieq $full) -or $guarded.StartsWith($full + '\', [StringComparison]::OrdinalIgnoreCase)) {
            throw 'The old Manager location includes a user or system folder. Its files have been kept.'
        }
    }
    return $full
}

function Assert-MigrationTree {
    param([string]$Folder)
    $full = [System.IO.Path]::GetFullPath($Folder)
    $item = Get-Item -LiteralPath $full -Force
    if (-not $item.PSIsContainer) {
        throw 'The old Manager directory is not a folder.'
    }
    $cursor = [System.IO.DirectoryInfo]::new($full)
    while ($null -ne $cursor) {
        if (($cursor.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
            throw 'Linked folders cannot be migrated automatically.'
        }
        $cursor = $cursor.Parent
    }
    $stack = [System.Collections.Generic.Stack[string]]::new()
    $stack.Push($full)
    while ($stack.Count -gt 0) {
        $current = $stack.Pop()
        foreach ($child in @(Get-ChildItem -LiteralPath $current -Force)) {
            if (($child.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
                throw 'The old Manager contains a linked file or folder.'
            }
            if ($child.PSIsContainer) {
                $stack.Push($child.FullName)
            }
        }
    }
    return $full
}

function Move-MigrationTree {
    param([string]$Folder, [string]$ExpectedFolder, [string]$Backup)
    $source = Assert-MigrationTree $Folder
    $backupFull = [System.IO.Path]::GetFullPath($Backup)
    $sameFolder = $source -ieq [System.IO.Path]::GetFullPath($ExpectedFolder)
    $sameParent = [System.IO.Path]::GetDirectoryName($backupFull) -ieq [System.IO.Path]::GetDirectoryName($source)
    $backupName = $backupFull -ieq ($source + '.migration-backup')
    if (-not ($sameFolder -and $sameParent -and $backupName)) {
        throw 'The old Manager path is not the expected installation.'
    }
    if (Test-Path -LiteralPath $backupFull) {
        throw 'A recovery backup already exists. Keep it and contact support.'
    }
    [System.IO.Directory]::Move($source, $backupFull)
}

function Assert-LegacyManagerSignature {
    param([string]$Executable)
    $sig = Get-AuthenticodeSignature -LiteralPath $Executable
    if ($sig.Status -ne 'Valid') {
        throw "The old Manager signature could not be verified (Windows status: $($sig.Status)). The old Manager has been kept."
    }
    # The current identity is named by every common name of the signer certificate, the earlier
    # one by the whole subject.
    $current = ($null -ne $sig.SignerCertificate) -and (& $NamesOnlyMaker $sig.SignerCertificate.SubjectName.RawData $MakerSigningName)
    $earlier = ($null -ne $sig.SignerCertificate) -and ([string]$sig.SignerCertificate.Subject -ceq $MakerEarlierSubject)
    if (-not ($current -or $earlier)) {
        throw 'The old Manager has a valid signature from an unrecognized publisher. The old Manager has been kept. Contact support before retrying.'
    }
}

function Save-MigrationTransaction {
    param([string]$Path, $Record)
    $text = ConvertTo-Json -InputObject $Record -Depth 8
    $bytes = [System.Text.UTF8Encoding]::new($false).GetBytes($text)
    $tmp = $Path + '.tmp'
    $stream = [System.IO.FileStream]::new($tmp, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush($true)
    } finally {
        $stream.Dispose()
    }
    if ([System.IO.File]::Exists($Path)) {
        [System.IO.File]::Replace($tmp, $Path, $Path + '.previous')
    } else {
        [System.IO.File]::Move($tmp, $Path)
    }
}

function Restore-MigrationTransaction {
    param([string]$Folder, [string]$Backup, [string]$RegistrationKey, [string]$RunKey, [string]$RecordPath, $Record)
    $versionOne = (($Record.version -is [int]) -or ($Record.version -is [long])) -and ($Record.version -eq 1)
    $matchesFolder = $versionOne -and ($Record.original -is [string]) -and ($Record.original -ceq $Folder) -and ($Backup -ceq ($Folder + '.migration-backup'))
    if (-not $matchesFolder) {
        throw 'The migration recovery record does not match this installation.'
    }
    $linkPlaces = @(
        [System.IO.Path]::Combine([Environment]::GetFolderPath('Programs'), 'CorvaneManager.lnk'),
        [System.IO.Path]::Combine([Environment]::GetFolderPath('Desktop'), 'CorvaneManager.lnk')
    )
    $links = @($Record.links | Where-Object { $null -ne $_ })
    foreach ($link in $links) {
        if ($linkPlaces -notcontains [string]$link.path) {
            throw 'The recovery record contains an unexpected shortcut.'
        }
    }
    $exe = [System.IO.Path]::Combine($Folder, 'CorvaneManager.exe')
    $startup = @($Record.startup | Where-Object { $null -ne $_ })
    foreach ($entry in $startup) {
        if (-not (& $StartsLegacyManager ([string]$entry.value) $exe)) {
            throw 'The recovery record contains an unexpected startup program.'
        }
    }
    $fromBackup = Test-Path -LiteralPath $Backup
    $source = $Folder
    if ($fromBackup) {
        $source = $Backup
    }
    $null = Assert-MigrationTree $source
    Assert-LegacyManagerSignature ([System.IO.Path]::Combine($source, 'CorvaneManager.exe'))
    if ($fromBackup) {
        if (Test-Path -LiteralPath $Folder) {
            throw 'Both Manager folders exist. Recovery has kept both for review.'
        }
        # What the retirement itself wrote into the backup does not go back into the program folder.
        # The receipt goes first: while it is there, a later run takes the retirement for complete.
        foreach ($own in @('velmora-migration-receipt.json', 'velmora-migration-receipt.json.tmp', 'migration-registration.json')) {
            $ownPath = [System.IO.Path]::Combine($Backup, $own)
            if ([System.IO.File]::Exists($ownPath)) {
                [System.IO.File]::Delete($ownPath)
            }
        }
        [System.IO.Directory]::Move($Backup, $Folder)
    }
    # The name and the publisher go back last: until every other value is back, the key does not
    # read as the old manager's registration, and a run after a crash here finishes the roll-back.
    $entries = @($Record.registration | Where-Object { $null -ne $_ })
    $identifying = @('DisplayName', 'Publisher')
    $ordered = @($entries | Where-Object { $identifying -notcontains [string]$_.name }) + @($entries | Where-Object { $identifying -contains [string]$_.name })
    $registrationHandle = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey($RegistrationKey)
    try {
        foreach ($entry in $ordered) {
            $kind = [Microsoft.Win32.RegistryValueKind]([string]$entry.kind)
            $data = $entry.value
            if ($kind -eq [Microsoft.Win32.RegistryValueKind]::Binary -or $kind -eq [Microsoft.Win32.RegistryValueKind]::None) {
                $data = [byte[]]@($entry.value)
            } elseif ($kind -eq [Microsoft.Win32.RegistryValueKind]::MultiString) {
                $data = [string[]]@($entry.value)
            }
            $registrationHandle.SetValue([string]$entry.name, $data, $kind)
        }
    } finally {
        $registrationHandle.Dispose()
    }
    foreach ($link in $links) {
        [System.IO.File]::WriteAllBytes([string]$link.path, [Convert]::FromBase64String([string]$link.bytes))
    }
    if ($startup.Count -gt 0) {
        $runHandle = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey($RunKey)
        try {
            foreach ($entry in $startup) {
                $kind = [Microsoft.Win32.RegistryValueKind]([string]$entry.kind)
                $runHandle.SetValue([string]$entry.name, [string]$entry.value, $kind)
            }
        } finally {
            $runHandle.Dispose()
        }
    }
    $Record.phase = 'rolled-back'
    Save-MigrationTransaction $RecordPath $Record
}

function Invoke-LegacyMigration {
    param([bool]$Removal)
    $defaultRoot = Resolve-LegacyManagerRoot ([System.IO.Path]::Combine([string]$env:LOCALAPPDATA, 'CorvaneManager'))
    $recordPath = $defaultRoot + '.migration-transaction.json'

    $registration = $null
    $registrationHandle = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($LegacyUninstallSubkey)
    if ($null -ne $registrationHandle) {
        $registration = [ordered]@{}
        foreach ($name in $registrationHandle.GetValueNames()) {
            $registration[$name] = [ordered]@{
                kind = $registrationHandle.GetValueKind($name).ToString()
                value = $registrationHandle.GetValue($name, $null, 'DoNotExpandEnvironmentNames')
            }
        }
        $registrationHandle.Dispose()
        $displayName = $null
        $publisher = $null
        $installLocation = ''
        $hasLocation = $false
        foreach ($name in @($registration.Keys)) {
            if ($name -ieq 'DisplayName') {
                $displayName = $registration[$name].value
            }
            if ($name -ieq 'Publisher') {
                $publisher = $registration[$name].value
            }
            if ($name -ieq 'InstallLocation') {
                $installLocation = [string]$registration[$name].value
                $hasLocation = $registration[$name].value -is [string]
            }
        }
        $recognised = ($displayName -is [string]) -and ($displayName -ceq 'Velmora Manager') -and ($publisher -is [string]) -and ($publisher -ceq 'Velmora')
        # A roll-back that stopped while it wrote the registration back leaves the key partly
        # written (one written by an earlier version may even hold the name and the publisher but
        # no location yet); an undo record that still says "prepared" holds every value, so the
        # key is not read as a registration and the roll-back is finished from the record below.
        # Only while the backup of the folder the record names holds no receipt: a roll-back takes
        # the receipt away before it moves or writes anything back, so beside a receipt the
        # retirement is complete and the key is read as it is.
        $unfinished = $false
        if (Test-Path -LiteralPath $recordPath) {
            try {
                $peek = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($recordPath, [System.Text.UTF8Encoding]::new($false)))
                $unfinished = ($peek -is [System.Management.Automation.PSCustomObject]) -and ($peek.phase -is [string]) -and ($peek.phase -ceq 'prepared') -and ($peek.original -is [string])
                if ($unfinished) {
                    $peekReceipt = [System.IO.Path]::Combine($peek.original + '.migration-backup', 'velmora-migration-receipt.json')
                    $unfinished = -not (Test-Path -LiteralPath $peekReceipt)
                }
            } catch {
                $unfinished = $false
            }
        }
        if ($unfinished -and -not ($recognised -and $hasLocation)) {
            $registration = $null
        } elseif (-not $recognised) {
            throw 'The old Manager registration could not be verified. Its files have been kept.'
        }
    }

    $root = $defaultRoot
    if ($null -ne $registration) {
        $root = Resolve-LegacyManagerRoot $installLocation
    }

    $pending = $null
    if (Test-Path -LiteralPath $recordPath) {
        try {
            $pending = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($recordPath, [System.Text.UTF8Encoding]::new($false)))
        } catch {
            throw 'The migration recovery record could not be read. All files have been kept.'
        }
        if (-not ($pending -is [System.Management.Automation.PSCustomObject])) {
            throw 'The migration recovery record is invalid. All files have been kept.'
        }
        # Each field is of its own type first: compared as it is, a text "1" would pass for the
        # version 1 and a list holding "prepared" for that phase.
        $versionOne = (($pending.version -is [int]) -or ($pending.version -is [long])) -and ($pending.version -eq 1)
        $knownPhase = ($pending.phase -is [string]) -and (($pending.phase -ceq 'prepared') -or ($pending.phase -ceq 'rolled-back'))
        if (-not $versionOne -or -not $knownPhase -or -not ($pending.original -is [string])) {
            throw 'The migration recovery record is invalid. All files have been kept.'
        }
        $resolved = Resolve-LegacyManagerRoot $pending.original
        if (($resolved -cne $pending.original) -or (($null -ne $registration) -and ($resolved -ine $root))) {
            throw 'The old Manager location changed during recovery. All files have been kept.'
        }
        $root = $resolved
    }

    if (($root -ine $defaultRoot) -and ((Test-Path -LiteralPath $defaultRoot) -or (Test-Path -LiteralPath ($defaultRoot + '.migration-backup')))) {
        throw 'More than one old Manager installation or recovery folder was found. All files have been kept for support review.'
    }

    $backup = $root + '.migration-backup'
    $receipt = [System.IO.Path]::Combine($backup, 'velmora-migration-receipt.json')

    # Nothing installed.
    if (-not (Test-Path -LiteralPath $root) -and -not (Test-Path -LiteralPath $backup) -and ($null -eq $pending)) {
        if (-not [System.IO.Directory]::Exists([System.IO.Path]::GetPathRoot($root))) {
            throw 'Reconnect the drive containing the old Manager, then retry your move.'
        }
        if ($null -ne $registration) {
            Write-Output 'legacy-executable-missing'
        }
        return
    }

    # Already retired. A receipt that is not JSON at all (empty, or cut short by a crash while an
    # earlier version wrote it in place) proves nothing: it counts as missing, and the interrupted
    # retirement is rolled back from the undo record below.
    $registrationGone = $null -eq [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($LegacyUninstallSubkey)
    if (-not (Test-Path -LiteralPath $root) -and $registrationGone -and (Test-Path -LiteralPath $receipt)) {
        $receiptText = [System.IO.File]::ReadAllText($receipt)
        $torn = [string]::IsNullOrWhiteSpace($receiptText)
        if (-not $torn) {
            try {
                $done = ConvertFrom-Json -InputObject $receiptText
            } catch {
                $torn = $true
            }
        }
        if (-not $torn) {
            if (($done -is [System.Management.Automation.PSCustomObject]) -and ($done.complete -is [bool]) -and $done.complete -and ($done.original -is [string]) -and ($done.original -ceq $root)) {
                return
            }
            throw 'The previous migration needs support review.'
        }
    }

    # An interrupted retirement.
    if (($null -ne $pending) -and ($pending.phase -ceq 'prepared')) {
        Restore-MigrationTransaction $root $backup $LegacyUninstallSubkey $LegacyRunSubkey $recordPath $pending
        throw 'An interrupted cleanup was recovered. The old Manager, registration and shortcuts are restored. You can retry Finish migration.'
    }

    $null = Assert-MigrationTree $root

    if (($null -eq $registration) -or ((Resolve-LegacyManagerRoot $installLocation) -ine $root)) {
        throw 'The old Manager registration does not match its installation. It has been kept.'
    }

    if ($null -ne (Get-Process -Name 'CorvaneManager' -ErrorAction SilentlyContinue)) {
        throw 'Exit the old Manager, including its tray icon, and try again.'
    }

    $exe = [System.IO.Path]::Combine($root, 'CorvaneManager.exe')
    if (-not (Test-Path -LiteralPath $exe -PathType Leaf)) {
        if ((Test-Path -LiteralPath $backup) -or ($null -ne $pending)) {
            throw 'The old Manager recovery files need support review. All files have been kept.'
        }
        Write-Output 'legacy-executable-missing'
        return
    }

    Assert-LegacyManagerSignature $exe

    $shell = New-Object -ComObject WScript.Shell
    $shortcuts = @()
    foreach ($folder in @([Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('Desktop'))) {
        $link = [System.IO.Path]::Combine($folder, 'CorvaneManager.lnk')
        if (Test-Path -LiteralPath $link -PathType Leaf) {
            if ($shell.CreateShortcut($link).TargetPath -ine $exe) {
                throw 'An old shortcut points elsewhere. It has been kept.'
            }
            $shortcuts += $link
        }
    }

    if (-not $Removal) {
        return
    }

    # Everything a roll-back needs, gathered before anything changes.
    $links = @()
    foreach ($link in $shortcuts) {
        $links += [ordered]@{ path = $link; bytes = [Convert]::ToBase64String([System.IO.File]::ReadAllBytes($link)) }
    }
    $startup = @()
    $runHandle = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($LegacyRunSubkey)
    if ($null -ne $runHandle) {
        foreach ($name in $runHandle.GetValueNames()) {
            $value = [string]$runHandle.GetValue($name, $null, 'DoNotExpandEnvironmentNames')
            if (& $StartsLegacyManager $value $exe) {
                $startup += [ordered]@{ name = $name; kind = $runHandle.GetValueKind($name).ToString(); value = $value }
            }
        }
        $runHandle.Dispose()
    }
    $values = @()
    foreach ($name in @($registration.Keys)) {
        $values += [ordered]@{ name = $name; kind = $registration[$name].kind; value = $registration[$name].value }
    }

    $record = [ordered]@{
        version = 1
        original = $root
        phase = 'prepared'
        registration = $values
        links = $links
        startup = $startup
    }
    Save-MigrationTransaction $recordPath $record

    Move-MigrationTree $root $root $backup

    try {
        $copy = [ordered]@{}
        foreach ($name in @($registration.Keys)) {
            if (-not $name.StartsWith('PS')) {
                $copy[$name] = $registration[$name].value
            }
        }
        $copyText = ConvertTo-Json -InputObject $copy -Depth 8
        [System.IO.File]::WriteAllText([System.IO.Path]::Combine($backup, 'migration-registration.json'), $copyText, [System.Text.UTF8Encoding]::new($false))
        foreach ($link in $shortcuts) {
            Remove-Item -LiteralPath $link -Force
        }
        if ($startup.Count -gt 0) {
            $runHandle = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($LegacyRunSubkey, $true)
            try {
                foreach ($entry in $startup) {
                    $runHandle.DeleteValue([string]$entry.name)
                }
            } finally {
                $runHandle.Dispose()
            }
        }
        [Microsoft.Win32.Registry]::CurrentUser.DeleteSubKeyTree($LegacyUninstallSubkey)
        # Whole or not at all, as the undo record: flushed under a temporary name, then renamed.
        Save-MigrationTransaction $receipt ([ordered]@{ complete = $true; original = $root })
    } catch {
        $first = $_.Exception.Message
        Restore-MigrationTransaction $root $backup $LegacyUninstallSubkey $LegacyRunSubkey $recordPath $record
        throw $first
    }
}

if (-not $MigrationFunctionsOnly) {
    Invoke-LegacyMigration -Removal ($RemoveLegacy -eq $true)
}
