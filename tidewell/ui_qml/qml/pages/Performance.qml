pragma ComponentBehavior: Bound
import QtQuick
import tw

// PC tweaks: each row applies or reverts one change through the facade and
// shows whether it is on, failed, or missing on this PC.
PageBase {
    id: page
    objectName: "performancePage"
    readonly property var hw: Backend.hardware
    readonly property var rows: Backend.tweakRows
    readonly property var state_: Backend.tweakState
    readonly property var failed: Backend.failedTweaks
    readonly property var unavailable: Backend.unavailableTweaks

    function isOn(row) {
        return row.kind === "prio" ? Backend.priorityBoost : page.state_.indexOf(row.key) >= 0
    }
    function toggle(row, on) {
        if (row.kind === "power")
            Backend.setPowerPlan(on)
        else if (row.kind === "tcp")
            Backend.setTcpTweak(on)
        else if (row.kind === "prio")
            Backend.setPriorityTweak(on)
        else if (row.kind === "reg")
            Backend.setRegTweak(row.id, on)
        else
            Backend.setExtraTweak(row.id, on)
    }
    function gb(bytes) {
        return Fmt.decimal(bytes / 1073741824, 1)
    }

    PageHeader {
        kicker: "06 · PC BOOST"
        title: "Performance"
    }

    Card {
        objectName: "adminWarning"
        visible: !Backend.isAdmin
        width: page.contentW
        height: adminCol.implicitHeight + 40
        color: Theme.badBg
        Column {
            id: adminCol
            width: parent.width
            spacing: 4
            Text {
                text: "Sem permissão de administrador"
                color: Theme.bad
                font.family: Theme.font
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                width: parent.width
                text: "A maioria dos ajustes muda configurações do sistema e vai falhar assim. " + Backend.adminHint
                color: Theme.text
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 12
            }
        }
    }

    Card {
        objectName: "restartBanner"
        visible: Backend.restartPending
        width: page.contentW
        height: 78
        color: Theme.warnBg
        Text {
            anchors.left: parent.left
            anchors.right: restartNow.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "Ajustes aplicados — reinicie o PC para concluir."
            color: Theme.text
            wrapMode: Text.WordWrap
            font.family: Theme.font
            font.pixelSize: 14
            font.bold: true
        }
        GhostButton {
            id: restartNow
            objectName: "restartNow"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "Reiniciar agora"
            tint: Theme.warn
            onClicked: restartConfirm.open()
        }
    }

    SectionTitle { text: "Perfil" }
    Row {
        id: presets
        width: page.contentW
        spacing: Theme.gap
        readonly property real tileW: (width - 2 * spacing) / 3
        PresetButton {
            objectName: "preset_recommended"
            width: presets.tileW
            title: "Recomendado"
            description: "Os ajustes seguros que todo PC de jogo ganha."
            selected: Backend.performancePreset === "recommended"
            enabled: !Backend.busy
            onClicked: Backend.setPerformancePreset("recommended")
        }
        PresetButton {
            objectName: "preset_maximum"
            width: presets.tileW
            title: "Máximo"
            description: "Tudo ligado, inclusive serviços e energia. Pede reinício."
            selected: Backend.performancePreset === "maximum"
            enabled: !Backend.busy
            onClicked: maximumConfirm.open()
        }
        PresetButton {
            objectName: "preset_custom"
            width: presets.tileW
            title: "Personalizado"
            description: "Você liga cada ajuste na lista abaixo."
            selected: Backend.performancePreset === "custom"
            onClicked: Backend.setPerformancePreset("custom")
        }
    }

    Card {
        objectName: "fpsBoostCard"
        width: page.contentW
        height: fpsCol.implicitHeight + 40
        Column {
            id: fpsCol
            anchors.left: parent.left
            anchors.right: fpsButton.left
            anchors.rightMargin: 16
            spacing: 4
            Text {
                text: "Boost FPS"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                objectName: "fpsProofText"
                width: parent.width
                readonly property var p: Backend.fpsProof
                text: !Backend.fpsBoosting ? "Mede o FPS do seu jogo, aplica os ajustes de CPU e mostra o antes e o depois."
                      : p.phase === 1 ? "Medindo seu FPS atual — jogue alguns segundos."
                      : (p.baseline_avg > 0 ? "Antes: " + Math.round(p.baseline_avg) + " FPS" : "Antes: sem medição")
                        + (p.avg > 0 ? " · agora: " + Math.round(p.avg) + " FPS" : " · agora: abra o jogo para medir")
                color: Theme.muted
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 12
            }
        }
        GhostButton {
            id: fpsButton
            objectName: "fpsBoostButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: Backend.fpsBoosting ? "Desfazer" : "Boost FPS"
            tint: Backend.fpsBoosting ? Theme.bad : Theme.accent
            enabled: !Backend.busy
            onClicked: Backend.fpsBoosting ? Backend.revertBoostFps() : Backend.boostFps()
        }
    }

    SectionTitle { text: "Seu PC" }
    Card {
        objectName: "hardwareCard"
        width: page.contentW
        height: hwGrid.implicitHeight + 40
        Grid {
            id: hwGrid
            width: parent.width
            columns: page.contentW > 760 ? 3 : 2
            columnSpacing: 24
            rowSpacing: 12
            Repeater {
                model: [
                    { label: "SISTEMA", value: page.hw.os ?? "—" },
                    { label: "PROCESSADOR", value: page.hw.cpu || "—" },
                    { label: "PLACA DE VÍDEO", value: page.hw.gpu || "—" },
                    { label: "NÚCLEOS", value: page.hw.cores ? page.hw.cores + " lógicos" : "—" },
                    { label: "MEMÓRIA", value: page.hw.ram_total ? page.gb(page.hw.ram_used) + " de " + page.gb(page.hw.ram_total) + " GB em uso" : "—" }
                ]
                delegate: Column {
                    id: fact
                    required property var modelData
                    width: (hwGrid.width - (hwGrid.columns - 1) * hwGrid.columnSpacing) / hwGrid.columns
                    spacing: 2
                    Text {
                        text: fact.modelData.label
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 11
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: fact.modelData.value
                        color: Theme.text
                        elide: Text.ElideRight
                        font.family: Theme.font
                        font.pixelSize: 13
                    }
                }
            }
        }
    }

    Card {
        id: dnsCard
        objectName: "dnsCard"
        width: page.contentW
        height: dnsCol.implicitHeight + 40
        readonly property var results: Backend.dnsResults
        readonly property var adapters: Backend.netInterfaces
        Column {
            id: dnsCol
            width: parent.width
            spacing: 10
            Item {
                width: parent.width
                height: Math.max(dnsIntro.implicitHeight, dnsButtons.implicitHeight)
                Column {
                    id: dnsIntro
                    anchors.left: parent.left
                    anchors.right: dnsButtons.left
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        text: "DNS"
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: "Mede os resolvedores públicos a partir do seu PC e passa a usar o mais rápido."
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                Row {
                    id: dnsButtons
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    GhostButton {
                        objectName: "testDnsButton"
                        text: "Testar DNS"
                        enabled: !Backend.busy
                        onClicked: Backend.testDns()
                    }
                    GhostButton {
                        objectName: "applyDnsButton"
                        text: "Usar o mais rápido"
                        tint: Theme.accent
                        enabled: !Backend.busy
                        onClicked: Backend.applyDns(dnsCard.adapters.length > 0 ? dnsCard.adapters[0].name : "Ethernet")
                    }
                }
            }
            Repeater {
                model: dnsCard.results
                delegate: Rectangle {
                    id: resolver
                    required property var modelData
                    required property int index
                    objectName: "dns_" + resolver.index
                    width: dnsCol.width
                    height: 40
                    radius: Theme.rSm
                    readonly property bool answered: typeof resolver.modelData.median_ms === "number"
                    color: resolver.index === 0 && resolver.answered ? Theme.accentBg : "transparent"
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Text {
                            text: (resolver.index + 1) + ". " + (resolver.modelData.name ?? "")
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 13
                            font.bold: true
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: resolver.modelData.ip ?? ""
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                        }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 16
                        Text {
                            text: resolver.answered ? Math.round(resolver.modelData.median_ms) + " ms" : "sem resposta"
                            color: resolver.answered ? Theme.pingColor(resolver.modelData.median_ms) : Theme.bad
                            font.family: Theme.font
                            font.pixelSize: 13
                            font.bold: true
                        }
                        Text {
                            width: 80
                            horizontalAlignment: Text.AlignRight
                            text: "perda " + Math.round((resolver.modelData.loss ?? 1) * 100) + "%"
                            color: Theme.muted
                            font.family: Theme.font
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
    }

    Item {
        width: page.contentW
        height: 40
        SectionTitle {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "Essenciais"
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            GhostButton {
                objectName: "applyEssentials"
                text: "Aplicar essenciais"
                enabled: !Backend.busy
                onClicked: Backend.applyTweaks(true, true, true)
            }
            GhostButton {
                objectName: "revertAll"
                text: "Reverter tudo"
                tint: Theme.bad
                enabled: !Backend.busy
                onClicked: Backend.revertTweaks()
            }
        }
    }

    Repeater {
        model: [
            { group: "essential", title: "" },
            { group: "system", title: "Sistema" },
            { group: "game", title: "Por jogo" }
        ]
        delegate: Column {
            id: section
            required property var modelData
            width: page.contentW
            spacing: Theme.gap
            SectionTitle {
                visible: section.modelData.title !== ""
                text: section.modelData.title
            }
            Card {
                width: page.contentW
                height: groupCol.implicitHeight + 40
                Column {
                    id: groupCol
                    width: parent.width
                    Repeater {
                        model: page.rows.filter(r => r.group === section.modelData.group)
                        delegate: TweakRow {
                            id: tweak
                            required property var modelData
                            objectName: "tweak_" + tweak.modelData.id
                            width: groupCol.width
                            title: tweak.modelData.title
                            description: tweak.modelData.desc
                            checked: page.isOn(tweak.modelData)
                            failed: page.failed.indexOf(tweak.modelData.id) >= 0
                            enabled: tweak.modelData.available && !Backend.busy
                            readonly property bool missing: !tweak.modelData.available
                                                            || page.unavailable.indexOf(tweak.modelData.id) >= 0
                            state_: tweak.missing ? "não disponível neste PC"
                                    : tweak.failed ? "falhou" : tweak.checked ? "ativo" : ""
                            stateColor: tweak.missing ? Theme.muted : Theme.good
                            // Switching the adapter's power saving restarts it: asked first.
                            onToggled: on => on && tweak.modelData.id === "eee" ? eeeConfirm.open() : page.toggle(tweak.modelData, on)
                        }
                    }
                }
            }
        }
    }

    SectionTitle { text: "Unreal Engine" }
    Card {
        objectName: "unrealCard"
        width: page.contentW
        height: unrealCol.implicitHeight + 40
        Column {
            id: unrealCol
            width: parent.width
            spacing: 10
            Item {
                width: parent.width
                height: Math.max(unrealText.implicitHeight, unrealSeg.implicitHeight)
                Text {
                    id: unrealText
                    anchors.left: parent.left
                    anchors.right: unrealSeg.left
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Backend.unrealDesc
                    color: Theme.muted
                    wrapMode: Text.WordWrap
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                Segmented {
                    id: unrealSeg
                    objectName: "unrealPreset"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    options: [{ label: "Competitivo", id: "competitivo" }, { label: "FPS máximo", id: "maxfps" }]
                    current: Backend.unrealPreset
                    onPicked: value => Backend.setUnrealPreset(value)
                }
            }
            Repeater {
                model: Backend.unrealGames
                delegate: TweakRow {
                    id: unrealRow
                    required property var modelData
                    objectName: "unreal_" + unrealRow.modelData.id
                    width: unrealCol.width
                    title: unrealRow.modelData.name
                    description: unrealRow.modelData.boosted
                                 ? unrealRow.modelData.applied + " ajustes gráficos (" + (unrealRow.modelData.preset === "maxfps" ? "FPS máximo" : "competitivo") + ") — o original está guardado"
                                 : "Qualidade gráfica original"
                    checked: unrealRow.modelData.boosted
                    failed: page.failed.indexOf("unreal_" + unrealRow.modelData.id) >= 0
                    enabled: !Backend.busy
                    onToggled: on => Backend.setUnrealGameBoost(unrealRow.modelData.id, on)
                }
            }
        }
    }

    ConfirmSheet {
        id: maximumConfirm
        objectName: "maximumConfirm"
        parent: page.Window.contentItem
        question: "Aplicar o perfil Máximo?"
        detail: "Liga todos os ajustes, inclusive serviços do sistema e energia. Alguns só valem depois de reiniciar o PC; tudo pode ser revertido."
        confirmText: "Aplicar"
        onAccepted: Backend.setPerformancePreset("maximum")
    }
    ConfirmSheet {
        id: restartConfirm
        objectName: "restartConfirm"
        parent: page.Window.contentItem
        question: "Reiniciar o PC agora?"
        detail: "Salve o que estiver aberto antes: o PC reinicia na hora."
        confirmText: "Reiniciar"
        onAccepted: Backend.restartPc()
    }
    ConfirmSheet {
        id: eeeConfirm
        objectName: "eeeConfirm"
        parent: page.Window.contentItem
        question: "Desligar a economia da placa de rede?"
        detail: "A placa reinicia para aplicar: a internet cai por alguns segundos. Não faça isso no meio de uma partida."
        confirmText: "Desligar economia"
        onAccepted: Backend.setExtraTweak("eee", true)
    }
}
